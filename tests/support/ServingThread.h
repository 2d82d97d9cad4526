#pragma once
// Serves a test's httplib::Server on loopback from a thread of its own: binds a free
// port (or the one asked for), starts the accept loop and waits until it runs, for at
// most a few seconds. A port that cannot be bound or a loop that never starts throws
// with the reason, so a test fails at once instead of hanging on a server that is not
// there. Stops and joins when it goes.

#include <httplib.h>

#include <QString>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace pellindrow::test {

class ServingThread {
public:
    // `port` 0: any free port.
    explicit ServingThread(httplib::Server& server, int port = 0,
                           std::chrono::milliseconds bound = std::chrono::seconds(5))
        : server_(server)
    {
        if (port == 0) {
            port_ = server_.bind_to_any_port("127.0.0.1");
            if (port_ <= 0)
                throw std::runtime_error("test server: no loopback port could be bound");
        } else if (server_.bind_to_port("127.0.0.1", port)) {
            port_ = port;
        } else {
            throw std::runtime_error("test server: loopback port " + std::to_string(port) + " could not be bound");
        }
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // The socket queues connections already; wait for the accept loop anyway, so
        // stop() always finds a running server.
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!server_.is_running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                stop();
                throw std::runtime_error("test server: the accept loop did not start on port " +
                                         std::to_string(port_));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~ServingThread() { stop(); }
    ServingThread(const ServingThread&) = delete;
    ServingThread& operator=(const ServingThread&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:PORT", for App.WebAddress.
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }

    // Stops listening: from now on connections are refused.
    void stop()
    {
        if (thread_.joinable()) {
            server_.stop();
            thread_.join();
        }
    }

private:
    httplib::Server& server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace pellindrow::test
