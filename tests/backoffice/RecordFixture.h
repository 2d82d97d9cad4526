#pragma once
// A reader's settings and back office on a temporary home, against a back office that
// keeps the record contract (ContractBackOffice), with the outbox's store failure as a
// switch. Also a listening socket whose backlog is full, so a connect to it never
// completes: what a powered-off back office on the local network looks like.

#include "base/Log.h"
#include "base/Settings.h"
#include "backoffice/BackOffice.h"
#include "tests/backoffice/ContractBackOffice.h"
#include "tests/support/CoreFixture.h"
#include "tests/support/LogRecorder.h"

#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

namespace pellindrow::test {

struct FaultyReader : Settings, BackOffice, RecordCalls<FaultyReader> {
    FaultyReader(SettingsFile config, std::function<bool()> storeFault)
        : Settings(std::move(config)), BackOffice(static_cast<Settings&>(*this), {}, std::move(storeFault))
    {
    }
    using RecordCalls<FaultyReader>::AddTrans;
    using RecordCalls<FaultyReader>::AddETicket;
};

struct RecordFixture {
    explicit RecordFixture(bool idempotent, int retryFirstMs = 20) : office(idempotent)
    {
        config.home = home.path();
        config.backofficeAddress = office.address();
        config.debug = true;
        config.outboxRetryFirstMs = retryFirstMs;
        config.outboxRetryMaxMs = std::max(retryFirstMs, 200);
    }
    ~RecordFixture()
    {
        recorder.settings = nullptr;
        app.reset();
    }
    FaultyReader& start()
    {
        app.reset();
        app = std::make_unique<FaultyReader>(config, [this] { return storeFails.load(); });
        recorder.settings = app.get();
        QObject::connect(app.get(), &BackOffice::outOfService, [this] { ++outOfServiceCalls; });
        app->Device_Id = QStringLiteral("11");
        return *app;
    }
    Outbox::Status status() const { return app->outbox().status(); }
    static bool eventually(const std::function<bool()>& done) { return QTest::qWaitFor(done, 20000); }

    QTemporaryDir home;
    ContractBackOffice office;
    SettingsFile config;
    std::atomic<bool> storeFails{false};
    std::unique_ptr<FaultyReader> app;
    LogRecorder recorder;
    QStringList& log = recorder.lines;
    int outOfServiceCalls = 0;
};

// A loopback port that accepts no connection: its one-place accept queue is taken by
// connections nobody accepts, so further handshakes are dropped and a connect hangs
// until its time-out.
class FullBacklog {
public:
    FullBacklog()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 0) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        for (int i = 0; i < 8; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers_.push_back(c);
        }
        // The first filler's handshake completes into the queue.
        pollfd p{fillers_.front(), POLLOUT, 0};
        ready_ = ::poll(&p, 1, 5000) == 1;
    }
    ~FullBacklog()
    {
        for (int c : fillers_)
            ::close(c);
        ::close(fd_);
    }
    bool ready() const { return ready_; }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
    bool ready_ = false;
    std::vector<int> fillers_;
};

// Collects what is written to standard error (the journal) while it lives.
class StderrCapture {
public:
    StderrCapture()
    {
        std::fflush(stderr);
        saved_ = ::dup(2);
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), 2);
    }
    ~StderrCapture()
    {
        restore();
        if (file_)
            std::fclose(file_);
    }
    QString text()
    {
        restore();
        std::rewind(file_);
        QByteArray all;
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0)
            all.append(buffer, static_cast<qsizetype>(n));
        return QString::fromUtf8(all);
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

}  // namespace pellindrow::test
