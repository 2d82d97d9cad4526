#include "backoffice_server/HttpServer.h"

#include "backoffice_server/Connection.h"
#include "backoffice_server/Validation.h"

#include <httplib.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace pellindrow::bo {

namespace fs = std::filesystem;
using GateClock = std::chrono::steady_clock;

namespace {

const char* const kReplyType = "text/plain; charset=utf-8";
const char* const kLegacyNote = "legacy reader: no device proof checked";
const char* const kOlderProofNote = "older reader: its proof does not cover the record id";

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

bool isInside(const fs::path& root, const fs::path& candidate)
{
    auto r = root.begin();
    auto c = candidate.begin();
    for (; r != root.end(); ++r, ++c)
        if (c == candidate.end() || *r != *c)
            return false;
    return true;
}

// Hands each accepted connection to the gate instead of serving it where it was
// accepted; a worker later runs the library's request processing on it.
class GatedServer : public httplib::Server {
public:
    explicit GatedServer(HttpServer& owner) : owner_(owner) {}
    // httplib listens with a backlog of 5. When many readers connect at once the kernel
    // drops the surplus SYNs and their clients retry only after a second or more;
    // listening again on the bound socket widens the queue (Linux allows this).
    void widenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
    // Runs on a worker, once the whole request has arrived (over TLS: been read, with the
    // handshake done). Reads give up at `readDeadline`; one write may take `ioTimeout`.
    void serve(int socket, SSL* ssl, std::string received, Connection::Clock::time_point readDeadline,
               std::chrono::milliseconds ioTimeout)
    {
        Connection connection(socket, ssl, std::move(received), readDeadline, ioTimeout);
        bool closed = false;
        process_request(connection, /*close_connection=*/true, closed, nullptr);
    }

private:
    // The library calls this on its accepting thread for every accepted connection (the
    // task queue below runs tasks in place); it replaces the library's own serving.
    bool process_and_close_socket(socket_t socket) override
    {
        owner_.admit(socket);
        return true;
    }

    HttpServer& owner_;
};

class InPlaceQueue : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

// A fixed answer for a connection the server will not read further.
// `idempotent`: the request carried a record id (see protocol::kIdempotentHeader).
std::string refusalReply(int status, const char* reason, const std::string& body, bool idempotent)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n" +
           (idempotent ? std::string(protocol::kIdempotentHeader) + ": 1\r\n" : std::string()) +
           "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void sendAndClose(int socket, const std::string& reply)
{
    [[maybe_unused]] auto sent = ::send(socket, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
}

bool sameNameIgnoringCase(std::string_view a, std::string_view lowerCase)
{
    if (a.size() != lowerCase.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (c != lowerCase[i])
            return false;
    }
    return true;
}

// The value of header `name` (lower case) in a request head, or nullopt.
std::optional<std::string> headerValue(std::string_view head, const std::string& name)
{
    std::size_t line = head.find("\r\n");
    while (line != std::string_view::npos && line + 2 < head.size()) {
        const std::size_t start = line + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string_view text = head.substr(start, end == std::string_view::npos ? end : end - start);
        const auto colon = text.find(':');
        if (colon != std::string_view::npos && sameNameIgnoringCase(text.substr(0, colon), name)) {
            std::string value(text.substr(colon + 1));
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \t") + 1);
            return value;
        }
        line = end;
    }
    return std::nullopt;
}

}  // namespace

bool isUtf8(std::string_view text)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            extra = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= n)
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        static const std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += extra + 1;
    }
    return true;
}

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
    : scripts_(store),
      store_(store),
      options_(std::move(options)),
      replays_(options_.proofWindowSeconds),
      server_(std::make_unique<GatedServer>(*this))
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
    for (const auto& text : options_.readerNetworks) {
        auto network = Network::parse(text);
        if (!network)
            throw std::invalid_argument("reader network " + text + " is not an address with a /prefix");
        networks_.push_back(*network);
    }
    if (options_.tlsCertificate.empty() != options_.tlsKey.empty())
        throw std::invalid_argument("HTTPS needs both a certificate and its key");
    if (!options_.tlsCertificate.empty()) {
        try {
            tls_ = std::make_unique<TlsContext>(options_.tlsCertificate, options_.tlsKey);
        } catch (const std::runtime_error& e) {
            throw std::invalid_argument(e.what());
        }
    }
    options_.threads = std::max(1, options_.threads);
    server_->new_task_queue = [] { return new InPlaceQueue; };
    server_->set_keep_alive_max_count(1);
    server_->set_read_timeout(options_.ioTimeoutSeconds, 0);
    server_->set_write_timeout(options_.ioTimeoutSeconds, 0);
    server_->set_payload_max_length(options_.maxBodyBytes);
    server_->set_default_headers({{"Cache-Control", "no-store"}});

    // Runs on the worker threads.
    server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    });
    server_->Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    });
    server_->set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        response.status = 500;
        response.set_content("<response><error>internal error, nothing was recorded</error></response>\n", kReplyType);
    });
}

HttpServer::~HttpServer() { stop(); }

// Whether the device a request names has a secret: then it needs a proof, legacy readers
// or not. A request that names no device (a balance look-up) cannot be told apart.
bool HttpServer::namesDeviceWithSecret(const httplib::Request& request)
{
    if (request.params.count("code") == 1 && store_.deviceKey(request.params.find("code")->second))
        return true;
    return request.params.count("device_id") == 1 && store_.deviceHasSecret(request.params.find("device_id")->second);
}

std::string HttpServer::proofProblem(const httplib::Request& request, RequestContext& from)
{
    if (!networks_.empty() &&
        std::none_of(networks_.begin(), networks_.end(),
                     [&](const Network& n) { return n.contains(request.remote_addr); }))
        return "this address may not call the back office";
    const std::string code = request.get_header_value(protocol::kProofDeviceHeader);
    const std::string stampText = request.get_header_value(protocol::kProofTimeHeader);
    const std::string nonce = request.get_header_value(protocol::kProofNonceHeader);
    const std::string proof = request.get_header_value(protocol::kProofHeader);
    const std::string versionText = request.get_header_value(protocol::kProofVersionHeader);
    const bool anyProof = request.has_header(protocol::kProofDeviceHeader) || request.has_header(protocol::kProofHeader) ||
                          request.has_header(protocol::kProofNonceHeader) || request.has_header(protocol::kProofTimeHeader);
    // Older readers send no proof at all; a proof that is there is always checked, and a
    // device with a secret always needs one.
    if (!anyProof && options_.legacyReaders && !namesDeviceWithSecret(request)) {
        from.note = kLegacyNote;
        return {};
    }
    if (code.empty() || stampText.empty() || nonce.empty() || proof.empty())
        return "device proof missing";
    // Version 1 is what readers signed before the record id was covered.
    const int version = versionText.empty() ? 1 : versionText == "2" ? 2 : 0;
    if (version == 0)
        return "device proof refused (unknown proof version)";
    if (!protocol::isNonce(nonce))
        return "device proof refused (the nonce must be 32 lower-case hex digits)";
    if (stampText.size() > 12 || stampText.find_first_not_of("0123456789") != std::string::npos)
        return "device proof refused";
    const std::int64_t stamp = std::stoll(stampText);
    const std::int64_t now = unixNow();
    // Checked here before any database work; the replay guard checks again, exactly.
    if (stamp < now - options_.proofWindowSeconds || stamp > now + options_.proofWindowSeconds)
        return "device proof expired (check the reader's clock)";
    const auto key = store_.deviceKey(code);
    const std::string recordId = request.get_header_value(protocol::kRecordIdHeader);
    if (!key ||
        !sameProof(proof, protocol::proofOf(key->secret, version,
                                            {code, request.method, request.target, stamp, nonce, recordId})))
        return "device proof refused";
    // The proof holds for one device: a request naming another one is refused. A key
    // given twice or empty is left to the script, which refuses it as malformed.
    for (const char* name : {"device_id", "code"}) {
        if (request.params.count(name) != 1)
            continue;
        const std::string& named = request.params.find(name)->second;
        if (!named.empty() && named != (std::string(name) == "code" ? code : key->deviceId))
            return "device proof is for another device";
    }
    // Here first; then the store takes it in the database, which every server on it
    // shares and which outlives a restart.
    switch (replays_.check(code + "/" + nonce, stamp, now)) {
    case ReplayGuard::Verdict::Again:
        return "device proof already used";
    case ReplayGuard::Verdict::Expired:
        return "device proof expired (check the reader's clock)";
    case ReplayGuard::Verdict::First:
        break;
    }
    from.proofKey = code + "/" + nonce;
    from.proofStamp = stamp;
    // Servers sharing a database may read clocks a little apart: the database forgets a
    // proof a minute after the window has closed on it, not sooner.
    from.forgetProofsBefore = now - options_.proofWindowSeconds - 60;
    if (version == 1)
        from.note = kOlderProofNote;
    return {};
}

void HttpServer::handle(const httplib::Request& request, httplib::Response& response)
{
    ++requests_;
    // Every answer says so, a look-up's included: a reader learns it at the first card it
    // reads and then keeps a play to one commit before it is sent.
    response.set_header(protocol::kIdempotentHeader, "1");
    const auto recordIds = request.get_header_value_count(protocol::kRecordIdHeader);
    const std::string& path = request.path;
    if (path == "/admin" || path.starts_with("/admin/")) {
        if (options_.dashboard) {
            options_.dashboard(request, response);
            return;
        }
        response.status = 404;
        response.set_content("<response><error>not found</error></response>\n", kReplyType);
        return;
    }
    // Only the dashboard takes bodies; the scripts and files are read with GET.
    if (request.method == "POST") {
        response.status = 405;
        response.set_header("Allow", "GET");
        return;
    }
    const auto& scriptPath = options_.scriptPath;
    if (path.size() > scriptPath.size() && path.compare(0, scriptPath.size(), scriptPath) == 0) {
        const std::string_view name = std::string_view(path).substr(scriptPath.size());
        if (Scripts::isScript(name)) {
            // A header request must not run a script: it would record a play with no
            // one to read the answer.
            if (request.method != "GET") {
                response.status = 405;
                response.set_header("Allow", "GET");
                return;
            }
            for (const auto& [key, value] : request.params)
                if (!isUtf8(key) || !isUtf8(value)) {
                    auto reply = Scripts::refusal(name, 400, "query is not UTF-8 text");
                    response.status = reply->httpStatus;
                    response.set_content(reply->body, kReplyType);
                    return;
                }
            RequestContext from{request.remote_addr, ""};
            if (const auto problem = proofProblem(request, from); !problem.empty()) {
                auto reply = Scripts::refusal(name, 403, problem + ", nothing was recorded");
                response.status = reply->httpStatus;
                response.set_content(reply->body, kReplyType);
                return;
            }
            if (recordIds > 0) {
                const auto id = parseRecordId(request.get_header_value(protocol::kRecordIdHeader));
                if (recordIds > 1 || !id) {
                    auto reply = Scripts::refusal(name, 400, "malformed record id (expected one UUID), nothing was recorded");
                    response.status = reply->httpStatus;
                    response.set_content(reply->body, kReplyType);
                    return;
                }
                from.recordId = *id;
                from.request = request.target;
            }
            auto reply = scripts_.run(name, request.params, from);
            response.status = reply->httpStatus;
            response.set_content(reply->body, kReplyType);
            return;
        }
    }
    if (!staticRoot_.empty()) {
        const std::string file = staticFile(path);
        if (!file.empty()) {
            // Streamed in pieces: a slow download holds one piece in memory, not the file.
            auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
            std::error_code error;
            const auto size = fs::file_size(file, error);
            if (*in && !error) {
                response.set_content_provider(
                    static_cast<std::size_t>(size), mimeTypeOf(file).c_str(),
                    [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                        char buffer[64 * 1024];
                        in->seekg(static_cast<std::streamoff>(offset));
                        in->read(buffer, static_cast<std::streamsize>(std::min(length, sizeof buffer)));
                        const auto got = in->gcount();
                        if (got <= 0)
                            return false;
                        return sink.write(buffer, static_cast<std::size_t>(got));
                    });
                return;
            }
        }
    }
    response.status = 404;
    response.set_content("<response><error>not found</error></response>\n", kReplyType);
}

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

// ---- the gate ---------------------------------------------------------------------------

struct HttpServer::HeadCheck {
    enum class Verdict { More, Complete, Refuse } verdict = Verdict::More;
    int status = 0;
    const char* reason = "";
    const char* error = "";
    bool idempotent = false;  // the request carries a record id
    bool dashboard = false;   // for the dashboard's workers
};

HttpServer::HeadCheck HttpServer::checkHead(std::string_view buffer) const
{
    using V = HeadCheck::Verdict;
    HeadCheck check;
    const auto headEnd = buffer.find("\r\n\r\n");
    if (headEnd == std::string_view::npos || headEnd + 4 > options_.maxHeadBytes) {
        if (buffer.size() > options_.maxHeadBytes || headEnd != std::string_view::npos)
            return {V::Refuse, 431, "Request Header Fields Too Large", "request head too large"};
        return check;
    }
    const std::string_view head(buffer.data(), headEnd + 2);
    check.idempotent = headerValue(head, "pellindrow-record-id").has_value();
    if (headerValue(head, "transfer-encoding"))
        return {V::Refuse, 411, "Length Required", "no chunked bodies", check.idempotent};
    // "METHOD TARGET VERSION": the dashboard's requests go to its own workers. The path is
    // decoded as the library decodes it, so that no spelling of /admin/ slips past.
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const std::string_view method = line.substr(0, line.find(' '));
    const auto targetStart = std::min(line.size(), method.size() + 1);
    const std::string_view target = line.substr(targetStart, line.find(' ', targetStart) - targetStart);
    const std::string path = httplib::detail::decode_url(std::string(target.substr(0, target.find('?'))), false);
    check.dashboard = path == "/admin" || path.starts_with("/admin/");
    std::size_t bodyLength = 0;
    if (const auto length = headerValue(head, "content-length")) {
        if (length->empty() || length->size() > 12 || length->find_first_not_of("0123456789") != std::string::npos)
            return {V::Refuse, 400, "Bad Request", "bad content length", check.idempotent};
        bodyLength = static_cast<std::size_t>(std::stoull(*length));
        if (bodyLength > options_.maxBodyBytes)
            return {V::Refuse, 413, "Payload Too Large", "request body too large", check.idempotent};
    } else if (method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" || method == "PRI") {
        // The library would read such a body until the peer closes, holding a worker.
        return {V::Refuse, 411, "Length Required", "a request body needs Content-Length", check.idempotent};
    }
    if (buffer.size() < headEnd + 4 + bodyLength)
        return {V::More, 0, "", "", check.idempotent, check.dashboard};
    check.verdict = V::Complete;
    return check;
}

void HttpServer::admit(int socket)
{
    {
        std::lock_guard lock(queueMutex_);
        if (stopping_) {
            ::close(socket);
            return;
        }
    }
    Arrival arrival;
    arrival.socket = socket;
    if (tls_) {
        // The peer speaks first; the gate waits for it.
        arrival.tls = std::make_unique<TlsArrival>(socket, *tls_);
    } else if (inspect(arrival)) {
        // Most readers' requests are already here when their connection is accepted:
        // those go straight to the queue without a turn through the gate.
        return;
    }
    arrival.deadline = {};  // set by the gate when it takes the arrival in
    backToGate(std::move(arrival));
}

void HttpServer::backToGate(Arrival arrival)
{
    {
        std::lock_guard lock(gateMutex_);
        incoming_.push_back(std::move(arrival));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
}

bool HttpServer::inspect(Arrival& w)
{
    const std::size_t limit = options_.maxHeadBytes + options_.maxBodyBytes + 1;
    thread_local std::vector<char> space;
    if (space.size() < limit)
        space.resize(limit);
    const ssize_t got = ::recv(w.socket, space.data(), limit, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        ::close(w.socket);
        return true;
    }
    const std::size_t size = got > 0 ? static_cast<std::size_t>(got) : 0;
    const HeadCheck check = checkHead(std::string_view(space.data(), size));
    switch (check.verdict) {
    case HeadCheck::Verdict::More:
        w.seen = size;
        return false;
    case HeadCheck::Verdict::Refuse:
        refuse(w.socket, check.status, check.reason, check.error, check.idempotent);
        return true;
    case HeadCheck::Verdict::Complete:
        break;
    }
    Job job;
    job.socket = w.socket;
    job.complete = true;
    queueOrRefuse(std::move(job), check.dashboard, check.idempotent);
    return true;
}

void HttpServer::queueOrRefuse(Job job, bool dashboard, bool idempotent)
{
    // Without a dashboard there are no workers for it: /admin/ is then a reader worker's
    // "not found".
    dashboard = dashboard && options_.dashboard;
    {
        std::lock_guard lock(queueMutex_);
        auto& queue = dashboard ? dashboardJobs_ : readerJobs_;
        if (!stopping_ && queue.size() < options_.maxQueued) {
            queue.push_back(std::move(job));
            (dashboard ? dashboardReady_ : readerReady_).notify_one();
            return;
        }
    }
    if (job.tls)
        return;  // closed with its session
    refuse(job.socket, 503, "Service Unavailable", "busy, try again", idempotent);
}

void HttpServer::refuse(int socket, int status, const char* reason, const char* error, bool idempotent)
{
    if (tls_) {
        ::close(socket);
        return;
    }
    std::string reply =
        refusalReply(status, reason, std::string("<response><error>") + error + "</error></response>\n", idempotent);
    {
        std::lock_guard lock(refusalsMutex_);
        if (refuserRunning_ && refusals_.size() < options_.maxWaiting) {
            refusals_.push_back({socket, std::move(reply)});
            refusalReady_.notify_one();
            return;
        }
    }
    sendAndClose(socket, reply);
}

// Runs on the refuser thread until stop() has been called and every refusal is answered.
void HttpServer::refuserLoop()
{
    std::unique_lock lock(refusalsMutex_);
    for (;;) {
        refusalReady_.wait(lock, [&] { return !refuserRunning_ || !refusals_.empty(); });
        if (refusals_.empty())
            return;
        const Refusal refusal = std::move(refusals_.front());
        refusals_.pop_front();
        lock.unlock();
        sendAndClose(refusal.socket, refusal.reply);
        lock.lock();
    }
}

// Runs on a reader worker: moves the handshake and the request's arrival on as far as what
// the peer has sent allows, and never waits for more.
void HttpServer::stepTls(Job job)
{
    const std::size_t limit = options_.maxHeadBytes + options_.maxBodyBytes;
    const auto progress = job.tls->advance(limit);
    if (progress == TlsArrival::Progress::Failed)
        return;  // closed with its session
    if (progress == TlsArrival::Progress::WantRead) {
        const HeadCheck check = checkHead(job.tls->received());
        if (check.verdict == HeadCheck::Verdict::Refuse)
            return;  // over TLS the gate does not answer; the connection is closed
        if (check.verdict == HeadCheck::Verdict::Complete) {
            job.complete = true;
            if (check.dashboard)
                queueOrRefuse(std::move(job), true, check.idempotent);
            else
                serve(std::move(job));
            return;
        }
    }
    Arrival arrival;
    arrival.socket = job.tls->socket();
    arrival.deadline = job.deadline;
    arrival.events = progress == TlsArrival::Progress::WantWrite ? POLLOUT : POLLIN;
    // A peer that has begun its request and trickles the rest is looked at again after
    // a pause, as on plain HTTP; one in the middle of the handshake at once.
    arrival.seen = job.tls->received().size();
    arrival.nextLook = GateClock::now() + (arrival.seen > 0 ? std::chrono::milliseconds(5) : std::chrono::milliseconds(0));
    arrival.tls = std::move(job.tls);
    backToGate(std::move(arrival));
}

void HttpServer::serve(Job job)
{
    const auto readDeadline = Connection::Clock::now() + std::chrono::milliseconds(options_.headDeadlineMs);
    const auto ioTimeout = std::chrono::milliseconds(options_.ioTimeoutSeconds * 1000);
    auto& server = static_cast<GatedServer&>(*server_);
    if (job.tls) {
        std::string received = job.tls->received();
        const auto [socket, ssl] = job.tls->release();
        server.serve(socket, ssl, std::move(received), readDeadline, ioTimeout);
    } else {
        server.serve(job.socket, nullptr, {}, readDeadline, ioTimeout);
    }
}

// Runs on the gate thread.
void HttpServer::gateLoop()
{
    std::vector<Arrival> waiting;
    std::vector<pollfd> fds;
    const auto headDeadline = std::chrono::milliseconds(options_.headDeadlineMs);
    // A connection whose request has partly arrived stays readable, so it is looked at
    // again after this pause rather than on every wake-up: slow senders cost the gate next
    // to nothing. One with nothing yet is polled, and looked at the moment bytes arrive.
    const auto lookAgain = std::chrono::milliseconds(5);
    for (;;) {
        const auto now = GateClock::now();
        // Expired connections are answered and closed (over TLS: closed with their session).
        std::erase_if(waiting, [&](Arrival& w) {
            if (w.deadline > now)
                return false;
            if (!w.tls)
                refuse(w.socket, 408, "Request Timeout", "request too slow");
            return true;
        });
        fds.clear();
        fds.push_back({wakeFd_, POLLIN, 0});
        auto wakeAt = now + std::chrono::seconds(1);
        std::vector<std::size_t> polled;
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            wakeAt = std::min(wakeAt, waiting[i].deadline);
            if (waiting[i].nextLook > now) {
                wakeAt = std::min(wakeAt, waiting[i].nextLook);
                continue;
            }
            fds.push_back({waiting[i].socket, waiting[i].events, 0});
            polled.push_back(i);
        }
        const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count() + 1;
        ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, timeout)));

        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto drained = ::read(wakeFd_, &count, sizeof count);
            std::vector<Arrival> arrived;
            {
                std::lock_guard lock(gateMutex_);
                arrived.swap(incoming_);
            }
            {
                std::lock_guard lock(queueMutex_);
                if (stopping_) {
                    for (auto& w : arrived)
                        if (!w.tls)
                            ::close(w.socket);
                    for (auto& w : waiting)
                        if (!w.tls)
                            ::close(w.socket);
                    return;
                }
            }
            const auto start = GateClock::now();
            for (auto& w : arrived) {
                if (waiting.size() >= options_.maxWaiting) {
                    if (!w.tls)
                        refuse(w.socket, 503, "Service Unavailable", "busy, try again");
                    continue;
                }
                const bool fresh = w.deadline == GateTime{};
                if (fresh)
                    w.deadline = start + headDeadline;
                if (!w.tls && fresh) {
                    // Looked at right away: a reader's request usually arrives with the connection.
                    w.nextLook = start;
                    if (inspect(w))
                        continue;
                    if (w.seen > 0)
                        w.nextLook = start + lookAgain;
                }
                waiting.push_back(std::move(w));
            }
        }
        std::vector<bool> decided(waiting.size(), false);
        for (std::size_t k = 0; k < polled.size(); ++k) {
            if (!fds[k + 1].revents)
                continue;
            Arrival& w = waiting[polled[k]];
            if (w.tls) {
                // The peer has sent more (or can take more): the next step is a worker's.
                Job job;
                job.socket = w.socket;
                job.deadline = w.deadline;
                job.tls = std::move(w.tls);
                queueOrRefuse(std::move(job), false, false);
                decided[polled[k]] = true;
            } else if (inspect(w)) {
                decided[polled[k]] = true;
            } else {
                w.nextLook = GateClock::now() + lookAgain;
            }
        }
        std::size_t index = 0;
        std::erase_if(waiting, [&](const Arrival&) { return decided[index++]; });
    }
}

namespace {

// Dashboard workers yield to the readers' whenever both want the processors.
void lowerThisThreadsPriority()
{
    [[maybe_unused]] const int result = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

}  // namespace

// Runs on each worker thread; `dashboard`: one of the dashboard's own.
void HttpServer::workerLoop(bool dashboard)
{
    if (dashboard)
        lowerThisThreadsPriority();
    auto& jobs = dashboard ? dashboardJobs_ : readerJobs_;
    auto& ready = dashboard ? dashboardReady_ : readerReady_;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(queueMutex_);
            ready.wait(lock, [&] { return stopping_ || !jobs.empty(); });
            if (jobs.empty())
                return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        if (job.tls && !job.complete)
            stepTls(std::move(job));
        else
            serve(std::move(job));
    }
}

int HttpServer::start(const std::string& host, int port)
{
    if (thread_.joinable())
        throw std::logic_error("the server is already running");
    const int bound = port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
    if (bound <= 0)
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
    port_ = bound;
    static_cast<GatedServer&>(*server_).widenBacklog();
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0)
        throw std::runtime_error("cannot create the gate's wake-up descriptor");
    stopping_ = false;
    refuserRunning_ = true;
    refuser_ = std::thread([this] { refuserLoop(); });
    gate_ = std::thread([this] { gateLoop(); });
    for (int i = 0; i < options_.threads; ++i)
        workers_.emplace_back([this] { workerLoop(false); });
    if (options_.dashboard)
        for (int i = 0; i < std::max(1, options_.dashboardThreads); ++i)
            workers_.emplace_back([this] { workerLoop(true); });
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
        stop();
        throw std::runtime_error("the server stopped as it started on " + host + ":" + std::to_string(port_));
    }
    return port_;
}

void HttpServer::stop()
{
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
    {
        std::lock_guard lock(queueMutex_);
        stopping_ = true;
    }
    readerReady_.notify_all();
    dashboardReady_.notify_all();
    if (gate_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
        gate_.join();
    }
    for (auto& worker : workers_)
        worker.join();
    workers_.clear();
    if (refuser_.joinable()) {
        {
            std::lock_guard lock(refusalsMutex_);
            refuserRunning_ = false;
        }
        refusalReady_.notify_all();
        refuser_.join();
    }
    // Requests that were complete but never served are closed unanswered.
    for (auto* jobs : {&readerJobs_, &dashboardJobs_}) {
        for (auto& job : *jobs)
            if (!job.tls)
                ::close(job.socket);
        jobs->clear();
    }
    {
        std::lock_guard lock(gateMutex_);
        for (auto& arrival : incoming_)
            if (!arrival.tls)
                ::close(arrival.socket);
        incoming_.clear();
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
}

}  // namespace pellindrow::bo
