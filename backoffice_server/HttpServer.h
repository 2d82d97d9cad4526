#pragma once
// The back office over HTTP: the reader's scripts under the script path (default
// "/QEL/") and, optionally, the files of one folder (update documents and archives).

#include "backoffice_server/Scripts.h"

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace pellindrow::bo {

class HttpServer {
public:
    struct Options {
        std::string scriptPath = "/QEL/";  // must start and end with '/'
        std::string staticDir;             // empty: no files are served
        int threads = 16;                  // requests handled at the same time
    };

    // Throws std::invalid_argument for a bad script path or a static folder that does not exist.
    HttpServer(Store& store, Options options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds host:port (port 0: a free port chosen by the system), starts answering on a
    // thread of its own and returns once connections are being accepted. Returns the
    // bound port; throws std::runtime_error when the address cannot be bound.
    int start(const std::string& host, int port);
    // Stops accepting, finishes the requests in progress and joins the threads.
    void stop();

    int port() const { return port_; }

private:
    std::string staticFile(const std::string& requestPath) const;

    Scripts scripts_;
    Options options_;
    std::filesystem::path staticRoot_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

// "127.0.0.1:8080" or "[::1]:0" -> host and port; throws std::invalid_argument.
std::pair<std::string, int> parseListenAddress(const std::string& address);

}  // namespace pellindrow::bo
