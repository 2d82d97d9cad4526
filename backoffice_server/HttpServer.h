#pragma once
// The back office over HTTP: the reader's scripts under the script path (default
// "/QEL/") and, optionally, the files of one folder (update documents and archives).
//
// Given a certificate and key it serves HTTPS instead (and no plain HTTP).
//
// Connections pass a gate before any worker sees them: one thread waits, for all of them
// at once, until a connection's request head (and its small body, if any) has arrived in
// full, within a deadline and a size limit. Only then is it queued for a worker, so idle
// or slow clients hold no worker, and a full queue is answered with 503 at once. Each
// connection carries one request (readers open a connection per request anyway).
//
// Over TLS the workers take the handshake and the request's first bytes a step at a time
// and never wait for the peer: whenever it has not sent enough yet, the connection goes
// back to the gate until it has. The operator dashboard (/admin/) has workers of its own,
// at a lower priority, so reader requests never queue behind it.

#include "backoffice_server/DeviceProof.h"
#include "backoffice_server/Scripts.h"
#include "protocol/RecordId.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace pellindrow::bo {

class TlsContext;
class TlsArrival;

class HttpServer {
public:
    struct Options {
        std::string scriptPath = "/QEL/";  // must start and end with '/'
        std::string staticDir;             // empty: no files are served
        int threads = 16;                  // reader requests handled at the same time
        int dashboardThreads = 2;          // dashboard requests handled at the same time
        // Accept scripts without a device proof, as older readers send them, for devices
        // that have no secret (and requests that name no device). Every ledger record
        // written then says so.
        bool legacyReaders = false;
        std::vector<std::string> readerNetworks;  // CIDR; empty: readers may call from anywhere
        int proofWindowSeconds = 30;              // a proof's time stamp may be this far off
        int headDeadlineMs = 3000;                // the whole request must arrive within this
        int ioTimeoutSeconds = 3;                 // one read or write may wait this long
        std::size_t maxHeadBytes = 8192;          // request line and headers together
        std::size_t maxBodyBytes = 4096;
        std::size_t maxQueued = 256;    // complete requests waiting for a worker; more get 503
        std::size_t maxWaiting = 4096;  // connections whose request is still arriving
        // Both given: HTTPS only, with this certificate chain and key (PEM files).
        std::string tlsCertificate;
        std::string tlsKey;
        // Answers every request under /admin/ (the operator dashboard, GET and POST, no
        // device proof). Empty: those paths are not found.
        std::function<void(const httplib::Request&, httplib::Response&)> dashboard;
    };

    // Throws std::invalid_argument for a bad script path, a static folder that does not
    // exist, a reader network that is not CIDR, or a certificate or key that cannot be
    // used (or only one of them).
    HttpServer(Store& store, Options options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds host:port (port 0: a free port chosen by the system), starts answering on
    // threads of its own and returns once connections are being accepted. Returns the
    // bound port; throws std::runtime_error when the address cannot be bound.
    int start(const std::string& host, int port);
    // Stops accepting, finishes the requests in progress and joins the threads.
    void stop();

    int port() const { return port_; }
    // Requests answered by the workers so far (not those the gate refused).
    std::int64_t requestsHandled() const { return requests_.load(); }

    // Called by the accepting thread for each new connection.
    void admit(int socket);

private:
    using GateTime = std::chrono::steady_clock::time_point;
    // A connection whose request is still on its way, waiting in the gate.
    struct Arrival {
        int socket = -1;
        std::unique_ptr<TlsArrival> tls;  // HTTPS: the session, which owns the socket
        GateTime deadline;                // the whole request must be in by then
        GateTime nextLook;                // partly arrived: look again from here on
        std::size_t seen = 0;             // bytes that had arrived at the last look
        short events = 0x001;             // what to wait for: POLLIN, or POLLOUT for TLS
    };
    // Work for a worker: a request that has arrived in full, or a TLS step.
    struct Job {
        int socket = -1;
        std::unique_ptr<TlsArrival> tls;
        GateTime deadline;
        bool complete = false;  // TLS: the request is in tls->received()
    };
    struct HeadCheck;
    void gateLoop();
    void workerLoop(bool dashboard);
    // Looks at what has arrived on a plain connection: true when it has been decided
    // (queued or answered).
    bool inspect(Arrival& arrival);
    // What the bytes of a request so far say: more to come, complete, or refused.
    HeadCheck checkHead(std::string_view received) const;
    // Queues a complete request (or a TLS step) for a worker, or refuses it when that
    // queue is full.
    void queueOrRefuse(Job job, bool dashboard, bool idempotent);
    // A TLS connection's next step, on a worker: served, handed to the dashboard's
    // workers, or given back to the gate to wait for its peer.
    void stepTls(Job job);
    void backToGate(Arrival arrival);
    void serve(Job job);
    // Answers with `status` and closes, on the refuser thread; over TLS, where the gate
    // cannot answer, only closes.
    void refuse(int socket, int status, const char* reason, const char* error, bool idempotent = false);
    void refuserLoop();
    void handle(const httplib::Request& request, httplib::Response& response);
    // Empty when the request may run the script; otherwise why not. A proof that holds
    // is put into `from`, for the store to take once in the database.
    std::string proofProblem(const httplib::Request& request, RequestContext& from);
    bool namesDeviceWithSecret(const httplib::Request& request);
    std::string staticFile(const std::string& requestPath) const;

    Scripts scripts_;
    Store& store_;
    Options options_;
    std::vector<Network> networks_;
    ReplayGuard replays_;
    std::filesystem::path staticRoot_;
    std::unique_ptr<TlsContext> tls_;  // null: plain HTTP
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<std::int64_t> requests_{0};

    int wakeFd_ = -1;  // eventfd: arrivals for the gate, or stop
    std::mutex gateMutex_;              // guards incoming_
    std::vector<Arrival> incoming_;     // for the gate: new connections, TLS ones waiting again
    std::thread gate_;
    std::mutex queueMutex_;             // guards readerJobs_, dashboardJobs_, stopping_
    std::condition_variable readerReady_, dashboardReady_;
    std::deque<Job> readerJobs_;        // reader requests (and TLS steps) waiting for a worker
    std::deque<Job> dashboardJobs_;     // dashboard requests waiting for one of its workers
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    // Refused connections are answered and closed on a thread of their own. Closing one
    // whose peer has sent far more than was read (a huge body or head) makes the kernel
    // free all of it, and over loopback purge the peer's unsent bytes too: that time must
    // not fall on the thread that accepts connections or on the gate, which every reader
    // request passes.
    struct Refusal {
        int socket = -1;
        std::string reply;
    };
    std::mutex refusalsMutex_;  // guards refusals_, refuserRunning_
    std::condition_variable refusalReady_;
    std::deque<Refusal> refusals_;  // at most maxWaiting; past that a refusal is made in place
    bool refuserRunning_ = false;
    std::thread refuser_;
};

// "127.0.0.1:8080" or "[::1]:0" -> host and port; throws std::invalid_argument.
std::pair<std::string, int> parseListenAddress(const std::string& address);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF).
bool isUtf8(std::string_view text);

}  // namespace pellindrow::bo
