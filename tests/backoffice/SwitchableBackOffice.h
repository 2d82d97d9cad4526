#pragma once
// A loopback back office that can go down (connections refused) and come back up on
// the same port, keeping one log of every request it received across its lives.

#include "tests/support/FixtureServer.h"

#include <QStringList>

#include <functional>
#include <memory>

namespace pellindrow::test {

class SwitchableBackOffice {
public:
    SwitchableBackOffice() : server_(std::make_unique<FixtureServer>()), port_(server_->port()) {}

    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }
    int port() const { return port_; }
    bool isUp() const { return server_ != nullptr; }
    FixtureServer* server() const { return server_.get(); }

    // Stops listening; what it had received (including requests it was still
    // answering when stopped) joins the log.
    void down()
    {
        if (!server_)
            return;
        server_->stop();
        earlier_ += server_->requests();
        server_.reset();
    }

    // Listens again on the same port; false when the port could not be taken back.
    // `prepare` sets the new server's replies, delays and holds before its first request.
    bool up(const std::function<void(FixtureServer&)>& prepare = {})
    {
        if (server_)
            return true;
        server_ = std::make_unique<FixtureServer>(port_, prepare);
        if (server_->port() == 0) {
            server_.reset();
            return false;
        }
        return true;
    }

    QStringList requests() const { return server_ ? earlier_ + server_->requests() : earlier_; }

private:
    std::unique_ptr<FixtureServer> server_;
    int port_;
    QStringList earlier_;
};

}  // namespace pellindrow::test
