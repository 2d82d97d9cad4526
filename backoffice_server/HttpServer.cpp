#include "backoffice_server/HttpServer.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace pellindrow::bo {

namespace fs = std::filesystem;

namespace {

const char* const kReplyType = "text/plain; charset=utf-8";

std::string mimeTypeOf(const fs::path& file)
{
    const std::string ext = file.extension().string();
    if (ext == ".json")
        return "application/json";
    if (ext == ".txt" || ext == ".sig" || ext == ".sha256")
        return "text/plain; charset=utf-8";
    if (ext == ".gz" || ext == ".tgz")
        return "application/gzip";
    if (ext == ".zip")
        return "application/zip";
    return "application/octet-stream";
}

// httplib listens with a backlog of 5. When many readers connect at once the kernel
// drops the surplus SYNs and their clients retry only after a second or more; listening
// again on the bound socket widens the queue (Linux allows this).
class WideBacklogServer : public httplib::Server {
public:
    void widenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
};

bool isInside(const fs::path& root, const fs::path& candidate)
{
    auto r = root.begin();
    auto c = candidate.begin();
    for (; r != root.end(); ++r, ++c)
        if (c == candidate.end() || *r != *c)
            return false;
    return true;
}

}  // namespace

std::pair<std::string, int> parseListenAddress(const std::string& address)
{
    const auto colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size())
        throw std::invalid_argument("listen address must be HOST:PORT, e.g. 127.0.0.1:0");
    std::string host = address.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string portText = address.substr(colon + 1);
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument("listen port must be a number from 0 to 65535");
    const int port = std::stoi(portText);
    if (port > 65535)
        throw std::invalid_argument("listen port must be a number from 0 to 65535");
    return {host, port};
}

HttpServer::HttpServer(Store& store, Options options)
    : scripts_(store), options_(std::move(options)), server_(std::make_unique<WideBacklogServer>())
{
    const auto& path = options_.scriptPath;
    if (path.size() < 1 || path.front() != '/' || path.back() != '/')
        throw std::invalid_argument("the script path must start and end with '/', e.g. /QEL/");
    if (!options_.staticDir.empty()) {
        std::error_code error;
        staticRoot_ = fs::canonical(options_.staticDir, error);
        if (error || !fs::is_directory(staticRoot_))
            throw std::invalid_argument("static folder " + options_.staticDir + " does not exist");
    }
    const int threads = std::max(1, options_.threads);
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };

    // Runs on the server's worker threads.
    server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        const std::string& path = request.path;
        const auto& scriptPath = options_.scriptPath;
        if (path.size() > scriptPath.size() && path.compare(0, scriptPath.size(), scriptPath) == 0) {
            if (auto reply = scripts_.run(std::string_view(path).substr(scriptPath.size()), request.params)) {
                response.status = reply->httpStatus;
                response.set_content(reply->body, kReplyType);
                return;
            }
        }
        if (!staticRoot_.empty()) {
            const std::string file = staticFile(path);
            if (!file.empty()) {
                std::ifstream in(file, std::ios::binary);
                std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                if (in.good() || in.eof()) {
                    response.set_content(content, mimeTypeOf(file).c_str());
                    return;
                }
            }
        }
        response.status = 404;
        response.set_content("<response><error>not found</error></response>\n", kReplyType);
    });
    server_->set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        response.status = 500;
        response.set_content("<response><error>internal error, nothing was recorded</error></response>\n", kReplyType);
    });
}

HttpServer::~HttpServer() { stop(); }

// The request path arrives percent-decoded. Only plain names are followed: no "." or
// ".." segments, no empty segments, no backslashes or NULs; and the resolved file, with
// its symbolic links followed, must still lie inside the folder.
std::string HttpServer::staticFile(const std::string& requestPath) const
{
    if (requestPath.empty() || requestPath.front() != '/' || requestPath.size() > 1024)
        return {};
    fs::path relative;
    std::size_t start = 1;
    while (start <= requestPath.size()) {
        const auto end = std::min(requestPath.find('/', start), requestPath.size());
        const std::string segment = requestPath.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == ".." ||
            segment.find_first_of(std::string("\\\0", 2)) != std::string::npos)
            return {};
        relative /= segment;
        start = end + 1;
    }
    std::error_code error;
    const fs::path resolved = fs::canonical(staticRoot_ / relative, error);
    if (error || !isInside(staticRoot_, resolved) || !fs::is_regular_file(resolved, error))
        return {};
    return resolved.string();
}

int HttpServer::start(const std::string& host, int port)
{
    if (thread_.joinable())
        throw std::logic_error("the server is already running");
    const int bound = port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
    if (bound <= 0)
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
    port_ = bound;
    static_cast<WideBacklogServer&>(*server_).widenBacklog();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread([this, finished] {
        server_->listen_after_bind();
        *finished = true;
    });
    // The socket is bound and listening already, so connections queue from here on;
    // waiting for the accept loop makes stop() safe to call right after start().
    while (!server_->is_running() && !*finished)
        std::this_thread::yield();
    if (*finished) {
        thread_.join();
        throw std::runtime_error("the server stopped as it started on " + host + ":" + std::to_string(port_));
    }
    return port_;
}

void HttpServer::stop()
{
    if (!thread_.joinable())
        return;
    server_->stop();
    thread_.join();
}

}  // namespace pellindrow::bo
