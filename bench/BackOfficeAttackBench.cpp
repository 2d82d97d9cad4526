// A well-behaved reader's balance look-ups against the reference back office while
// hostile clients attack it, one attack at a time, each printed beside the quiet figures:
// look-up p50/p99/max, how many failed, and the p99 as a multiple of the quiet p99. The
// servers are `pellindrow-backoffice serve` processes (one over HTTP, one over HTTPS), so
// their peak resident memory is theirs alone; it is printed at the end. The replay phase
// also counts replays that were accepted.
//
// Goals: under any one attack the look-up p99 at most 3x the quiet p99 and always under
// the reader's 3 s time-out; no replay accepted; each server's peak memory under 256 MB.
// Exit status 1 when one is missed.
//
//   bench_backoffice_attacks [--seconds-per-phase 5] [--only TEXT]
//
// --only runs the attacks whose name holds TEXT (and the quiet phases they are measured
// against), e.g. to watch the server under one of them with a profiler.

#include "Figures.h"

#include "backoffice_server/Dashboard.h"
#include "backoffice_server/DashboardStore.h"
#include "backoffice_server/DeviceProof.h"
#include "backoffice_server/HttpServer.h"
#include "backoffice_server/Seed.h"
#include "backoffice_server/ServeProcess.h"
#include "backoffice_server/Store.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace pellindrow::bo;
namespace protocol = pellindrow::protocol;
using BenchClock = std::chrono::steady_clock;

namespace {

// In milliseconds, for the check in main. lookUps sets the same limit on its clients in seconds,
// so the two must be changed together.
constexpr double kReaderTimeoutMs = 3000;

// Connects from `from` (a loopback address; empty: any) to 127.0.0.1:port.
int connectTo(int port, const std::string& from = {})
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (!from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    ::close(fd);
    return -1;
}

// The status of the answer on `fd` (0: none within `ms`).
int statusOf(int fd, int ms)
{
    std::string reply;
    char buffer[512];
    pollfd p{fd, POLLIN, 0};
    // Only the status line is needed, so reading ends at the first line break. The time limit
    // applies to each wait for more bytes.
    while (reply.find("\r\n") == std::string::npos && ::poll(&p, 1, ms) > 0) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    // 9 is the length of "HTTP/1.1 ": for "HTTP/1.1 429 Too Many" atoi starts at the 4 and stops
    // at the space, giving 429. Any other beginning gives 0.
    return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(reply.c_str() + 9) : 0;
}

// Keeps `count` connections open; each sends `first` once and, when `trickle` is given,
// one more byte of it per pace. What the server sends is read and ignored (the attacker
// does not answer); a connection the server closes is opened again at the next pace.
void holdConnections(int port, int count, const std::string& first, const std::string& trickle, int paceMs,
                     const std::atomic<bool>& stop)
{
    // -1 marks a slot without a connection. A slot whose connect failed stays at -1 and is tried
    // again at the next pace.
    std::vector<int> fds(static_cast<std::size_t>(count), -1);
    std::vector<std::size_t> position(fds.size(), 0);
    auto open = [&](std::size_t i) {
        fds[i] = connectTo(port);
        // A new connection starts the trickled text from its first byte, wherever the old one had
        // got to.
        position[i] = 0;
        if (fds[i] >= 0 && !first.empty())
            ::send(fds[i], first.data(), first.size(), MSG_NOSIGNAL);
    };
    for (std::size_t i = 0; i < fds.size(); ++i)
        open(i);
    auto nextPace = BenchClock::now() + std::chrono::milliseconds(paceMs);
    // The flag is looked at once per turn, so after a stop this can take up to one pace to return,
    // 2 s for the slow connections.
    while (!stop) {
        std::vector<pollfd> polls;
        // Closed slots are added too, so that polls[i] and fds[i] stay the same connection; poll
        // skips negative descriptors and leaves their revents at 0.
        for (int fd : fds)
            polls.push_back({fd, POLLIN, 0});
        // Clamped at 0 because a negative time-out would make poll wait without limit once the
        // pace is overdue.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextPace - BenchClock::now()).count();
        ::poll(polls.data(), polls.size(), static_cast<int>(std::max<long long>(0, left)));
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i] < 0 || !polls[i].revents)
                continue;
            char ignored[4096];
            // 0 means the server closed the connection and a negative result an error; both free
            // the slot. Reading also empties the receive buffer, without which poll would return
            // at once on every turn.
            if (::recv(fds[i], ignored, sizeof ignored, MSG_DONTWAIT) <= 0) {
                ::close(fds[i]);
                fds[i] = -1;
            }
        }
        // poll also wakes for incoming data, and then nothing may be sent or reopened before its
        // time.
        if (BenchClock::now() < nextPace)
            continue;
        // Counted from the planned time and not from now, so a late round does not shift the ones
        // after it.
        nextPace += std::chrono::milliseconds(paceMs);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // A slot opened here gets its first trickled byte one pace later. The index wraps, so
            // the text is repeated when it runs out.
            if (fds[i] < 0)
                open(i);
            else if (!trickle.empty())
                ::send(fds[i], &trickle[position[i]++ % trickle.size()], 1, MSG_NOSIGNAL);
        }
    }
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
}

// Sends a head and then `fill` bytes until the server stops taking them, again and again.
void floodConnections(int port, const std::string& head, char fill, std::size_t total, const std::atomic<bool>& stop)
{
    // One chunk is sent over and over, so the bench itself needs 64 KiB per client however large
    // the total is.
    const std::string chunk(64 * 1024, fill);
    while (!stop) {
        const int fd = connectTo(port);
        if (fd < 0)
            continue;
        // Counts the filler only, not the head.
        std::size_t sent = 0;
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        while (!stop && sent < total) {
            const auto n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            // A server that has closed the connection shows up here as an error, since
            // MSG_NOSIGNAL suppresses the signal; the outer loop then connects anew.
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
}

// Requests with made-up proofs, as fast as one client can send them.
void forgeRequests(int port, const std::atomic<bool>& stop)
{
    int i = 0;
    while (!stop) {
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(false);
        // The card number changes with each request, from 10000000 upwards, so no two requests of
        // one thread ask for the same target.
        const std::string target = "/QEL/qel_staffcardlookup.php?bcode=" + std::to_string(10000000 + i++);
        // The device is the one seed() creates, the time is current and the nonce is new, which
        // leaves the proof itself as the made-up part.
        client.Get(target, {{protocol::kProofDeviceHeader, "DEV-11"},
                            {protocol::kProofTimeHeader, std::to_string(unixNow())},
                            {protocol::kProofNonceHeader, newNonce()},
                            {protocol::kProofVersionHeader, "2"},
                            {protocol::kProofHeader, std::string(64, '0')}});
    }
}

// The ClientHello of a TLS client, made in memory: sent, and then nothing more.
std::string clientHello()
{
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* out = BIO_new(BIO_s_mem());
    // The SSL object takes over both memory buffers, so SSL_free releases them and they must not
    // be freed separately.
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), out);
    // This cannot complete: it writes the ClientHello to `out`, then finds nothing to read and
    // returns. That result is expected and therefore not checked.
    SSL_connect(ssl);
    char* bytes = nullptr;
    const long size = BIO_get_mem_data(out, &bytes);
    // Copied before SSL_free, because `bytes` points into the buffer that is freed with it.
    std::string hello(bytes, static_cast<std::size_t>(std::max(0L, size)));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

// Dashboard logins with made-up names, each from another loopback address, as fast as
// the answers come; counts the answers by status.
void floodLogins(int port, int thread, std::map<int, int>& answers, std::mutex& answersMutex, const std::atomic<bool>& stop)
{
    int i = 0;
    while (!stop) {
        const std::string from = "127.0." + std::to_string(thread + 1) + "." + std::to_string(2 + i % 250);
        const std::string body = nlohmann::json{{"name", "guess-" + std::to_string(thread) + "-" + std::to_string(i)},
                                                {"password", "not-the-password"}}
                                     .dump();
        ++i;
        // Host and Origin are built from the same text, so the request looks like one from the
        // dashboard's own page.
        const std::string host = "127.0.0.1:" + std::to_string(port);
        const std::string request = "POST /admin/api/login HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        const int fd = connectTo(port, from);
        if (fd < 0)
            continue;
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // No answer within the limit is counted under status 0. Attempts that could not connect
        // are not counted at all.
        const int status = statusOf(fd, 10000);
        ::close(fd);
        // Taken only after the network work, so the threads do not hold each other up while
        // waiting for answers.
        std::lock_guard lock(answersMutex);
        ++answers[status];
    }
}

// Signed requests stamped 29 s ago are sent once and then replayed, from two threads, for
// the next few seconds: across the moment their stamp leaves the 30 s window.
struct ReplayCount {
    // Atomic because two threads replay at once. The accepted originals are counted as well:
    // refused replays prove something only if the same request was accepted the first time.
    std::atomic<int> originals{0}, originalsAccepted{0}, replays{0}, replaysAccepted{0};
};

void replayAtTheEdge(int port, const std::string& secret, ReplayCount& count, const std::atomic<bool>& stop)
{
    const std::string target = "/QEL/qel_eticketwin_confirmed.php?bcode=1001&device_id=11&etickets=1";
    auto send = [&](const httplib::Headers& headers) {
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(false);
        const auto reply = client.Get(target, headers);
        // Acceptance is judged by the answer's body, not by the HTTP status.
        return reply && reply->body.find("<status>1</status>") != std::string::npos;
    };
    while (!stop) {
        // The request is 29 s old when first sent and about 31.5 s old when the replays end 2.5 s
        // later, so they fall on both sides of the 30 s limit.
        const auto stamp = unixNow() - 29;
        const auto nonce = newNonce();
        // Built once per round and used unchanged for the original and its replays, so a replay
        // carries the same nonce, stamp and proof.
        const httplib::Headers headers{
            {protocol::kProofDeviceHeader, "DEV-11"},
            {protocol::kProofTimeHeader, std::to_string(stamp)},
            {protocol::kProofNonceHeader, nonce},
            {protocol::kProofVersionHeader, "2"},
            {protocol::kProofHeader, protocol::proofOf(secret, 2, {"DEV-11", "GET", target, stamp, nonce, {}})}};
        ++count.originals;
        if (send(headers))
            ++count.originalsAccepted;
        const auto until = BenchClock::now() + std::chrono::milliseconds(2500);
        auto replay = [&] {
            while (BenchClock::now() < until) {
                ++count.replays;
                if (send(headers))
                    ++count.replaysAccepted;
            }
        };
        // Two threads send the same request side by side, so replays also meet each other and not
        // just the original. The join must stay inside the round, because the lambda refers to
        // this round's locals.
        std::thread second(replay);
        replay();
        second.join();
    }
}

// A server process on loopback port 0; its peak resident memory on request.
struct Server {
    // The server program is looked for in the directory of the bench's own executable, so both
    // must be built into the same place.
    Server(const std::filesystem::path& dir, const std::string& name, const std::vector<std::string>& extra)
        : process((std::filesystem::canonical("/proc/self/exe").parent_path() / "pellindrow-backoffice").string(),
                  [&] {
                      std::vector<std::string> args{"serve", "--db", (dir / (name + ".db")).string(), "--listen",
                                                    "127.0.0.1:0"};
                      args.insert(args.end(), extra.begin(), extra.end());
                      return args;
                  }(),
                  (dir / (name + ".err")).string())
    {
        const std::string line = process.firstLine();
        // Port 0 lets the system choose, and the server's first line tells the choice after its
        // last colon: a line ending in ":43127" gives 43127. No line gives 0, which main treats as
        // a failed start.
        port = line.empty() ? 0 : std::atoi(line.c_str() + line.rfind(':') + 1);
    }
    ServeProcess process;
    int port = 0;
};

// Seeds a database for one server: device DEV-11 with a secret (returned), card 1001,
// and an operator, so that the dashboard is on.
std::string seed(const std::filesystem::path& file)
{
    // The store is closed when this function returns, so seeding is over before main starts a
    // server on the same file. The file name must be the one Server builds: its name plus ".db".
    Store store(file.string());
    store.importSeed(parseSeedText(R"json({"devices": [{"code": "DEV-11", "device_id": "11"}],
        "cards": [{"number": "1001", "balance": "5.00"}]})json"));
    DashboardStore(store).addOperator({"boss", hashOperatorPassword("boss-password-1"), "manager"});
    return store.rotateDeviceSecret("DEV-11");
}

// The reader's look-up: a fresh connection, signed, with the reader's 3 s time-out.
struct LookUps {
    std::vector<double> ms;
    int failures = 0;
};

LookUps lookUps(int port, const std::string& secret, const std::string& caFile, int seconds)
{
    const std::string target = "/QEL/qel_getbalanceanddisableeticket.php?bcode=1001";
    LookUps result;
    const auto end = BenchClock::now() + std::chrono::seconds(seconds);
    while (BenchClock::now() < end) {
        // Stamp and nonce are new for each look-up; reusing them would turn the reader's own
        // requests into replays.
        const auto stamp = unixNow();
        const auto nonce = newNonce();
        const httplib::Headers headers{
            {protocol::kProofDeviceHeader, "DEV-11"},
            {protocol::kProofTimeHeader, std::to_string(stamp)},
            {protocol::kProofNonceHeader, nonce},
            {protocol::kProofVersionHeader, "2"},
            {protocol::kProofHeader, protocol::proofOf(secret, 2, {"DEV-11", "GET", target, stamp, nonce, {}})}};
        // Started after the signing, so the figure covers making the client, connecting, the TLS
        // handshake where there is one, and the answer.
        const auto started = BenchClock::now();
        httplib::Result reply{nullptr, httplib::Error::Unknown};
        // An empty file name selects plain HTTP.
        if (caFile.empty()) {
            httplib::Client reader("127.0.0.1", port);
            reader.set_keep_alive(false);
            reader.set_connection_timeout(3);
            reader.set_read_timeout(3);
            reply = reader.Get(target, headers);
        } else {
            httplib::SSLClient reader("127.0.0.1", port);
            // The server's self-signed certificate is its own authority here, so the look-up
            // verifies it as a real client would instead of skipping the check.
            reader.set_ca_cert_path(caFile.c_str());
            reader.enable_server_certificate_verification(true);
            reader.set_keep_alive(false);
            reader.set_connection_timeout(3);
            reader.set_read_timeout(3);
            reply = reader.Get(target, headers);
        }
        // Failed look-ups are timed too, so time-outs raise the p99 instead of vanishing from it.
        result.ms.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - started).count());
        // An answer without a balance is a failure even when the HTTP exchange worked.
        if (!reply || reply->body.find("<balance>") == std::string::npos)
            ++result.failures;
    }
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    int secondsPerPhase = 5;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds-per-phase") {
            secondsPerPhase = std::max(1, std::atoi(argv[i + 1]));
        } else if (option == "--only") {
            only = argv[i + 1];
        } else {
            std::fprintf(stderr, "usage: bench_backoffice_attacks [--seconds-per-phase 5] [--only TEXT]\n");
            return 2;
        }
    }

    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    std::signal(SIGPIPE, SIG_IGN);

    char pattern[] = "/tmp/pellindrow-attack-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = pattern;
    struct RemoveDir {
        std::filesystem::path dir;
        ~RemoveDir() { std::filesystem::remove_all(dir); }
    } removeDir{dir};

    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    const std::string makeCert = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                 " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                 key + "' -out '" + cert + "' 2>/dev/null";
    if (std::system(makeCert.c_str()) != 0) {
        std::fprintf(stderr, "bench_backoffice_attacks: openssl could not make a certificate\n");
        return 1;
    }
    const std::string secret = seed(dir / "plain.db");
    const std::string tlsSecret = seed(dir / "tls.db");
    Server plain(dir, "plain", {});
    Server tls(dir, "tls", {"--tls-cert", cert, "--tls-key", key});
    if (plain.port <= 0 || tls.port <= 0) {
        std::fprintf(stderr, "bench_backoffice_attacks: the servers did not start\n");
        return 1;
    }

    struct Phase {
        std::string name;
        bool overTls;
        std::function<void(const std::atomic<bool>&)> attack;
        int threads;
    };
    const int port = plain.port;
    const std::string line = "GET /QEL/qel_getbalance.php?bcode=1001 HTTP/1.1\r\nHost: x\r\n";
    const std::string hello = clientHello();
    std::map<int, int> loginAnswers;
    std::mutex loginMutex;
    std::atomic<int> loginThread{0};
    ReplayCount replays;
    const std::vector<Phase> phases{
        {"no attack (HTTP)", false, nullptr, 0},
        {"500 idle connections", false, [&](const auto& stop) { holdConnections(port, 500, {}, {}, 200, stop); }, 1},
        {"16 slow connections (1 byte/2 s)", false, [&](const auto& stop) { holdConnections(port, 16, {}, line, 2000, stop); }, 1},
        {"400 MB bodies, 4 clients", false,
         [&](const auto& stop) { floodConnections(port, line + "Content-Length: 419430400\r\n\r\n", 'x', 419430400, stop); }, 4},
        {"305 MB heads, 4 clients", false,
         [&](const auto& stop) { floodConnections(port, line + "X-Big: ", 'h', 319815680, stop); }, 4},
        {"forged proofs, 4 clients", false, [&](const auto& stop) { forgeRequests(port, stop); }, 4},
        {"180 POSTs without a length", false,
         [&](const auto& stop) {
             holdConnections(port, 180, "POST /admin/api/login HTTP/1.1\r\nHost: x\r\n\r\n", {}, 200, stop);
         }, 1},
        {"login flood, 4 clients", false,
         [&](const auto& stop) { floodLogins(port, loginThread++, loginAnswers, loginMutex, stop); }, 4},
        {"replays at the window's edge", false, [&](const auto& stop) { replayAtTheEdge(port, secret, replays, stop); }, 1},
        {"no attack (HTTPS)", true, nullptr, 0},
        {"180 silent TLS handshakes", true, [&](const auto& stop) { holdConnections(tls.port, 180, hello, {}, 200, stop); }, 1},
    };

    std::fprintf(stderr, "server processes: HTTP %d, HTTPS %d\n", static_cast<int>(plain.process.pid()),
                 static_cast<int>(tls.process.pid()));
    std::printf("a signed reader's look-ups (a fresh connection each, 3 s time-out), %d s per phase\n", secondsPerPhase);
    std::printf("%-34s %7s %6s %8s %8s %8s %9s\n", "phase", "count", "failed", "p50 ms", "p99 ms", "max ms", "p99/quiet");
    bool met = true;
    double quietHttp = 0, quietHttps = 0;
    for (const auto& phase : phases) {
        if (phase.attack && phase.name.find(only) == std::string::npos)
            continue;
        std::atomic<bool> stop{false};
        std::vector<std::thread> attackers;
        for (int t = 0; t < phase.threads; ++t)
            attackers.emplace_back([&] { phase.attack(stop); });
        const auto result = phase.overTls ? lookUps(tls.port, tlsSecret, cert, secondsPerPhase)
                                          : lookUps(port, secret, {}, secondsPerPhase);
        stop = true;
        for (auto& a : attackers)
            a.join();
        const auto f = pellindrow::bench::figures(result.ms);
        double& quiet = phase.overTls ? quietHttps : quietHttp;
        if (!phase.attack)
            quiet = f.p99;
        const double ratio = quiet > 0 ? f.p99 / quiet : 0;
        const bool good = result.failures == 0 && f.p99 < kReaderTimeoutMs && (!phase.attack || ratio <= 3.0);
        met &= good;
        std::printf("%-34s %7zu %6d %8.2f %8.2f %8.2f %8.2fx%s\n", phase.name.c_str(), result.ms.size(), result.failures,
                    f.p50, f.p99, f.max, ratio, good ? "" : "   <- above goal");
    }

    std::printf("\n");
    if (!loginAnswers.empty()) {
        std::printf("login flood: ");
        int attempts = 0;
        for (const auto& [status, count] : loginAnswers) {
            std::printf("%d answered %d  ", count, status);
            attempts += count;
        }
        std::printf("(%.1f attempts/s)\n", static_cast<double>(attempts) / secondsPerPhase);
    }
    if (replays.originals > 0)
        std::printf("replays at the window's edge: %d signed requests stamped 29 s back, %d accepted; %d replays of them,"
                " %d accepted%s\n",
                replays.originals.load(), replays.originalsAccepted.load(), replays.replays.load(),
                replays.replaysAccepted.load(), replays.replaysAccepted ? "   <- above goal" : "");
    met &= replays.replaysAccepted == 0;
    for (auto* server : {&plain, &tls}) {
        const long peak = server->process.peakResidentKiB();
        const bool under = peak > 0 && peak < 256 * 1024;
        met &= under;
        std::printf("peak resident memory of the %s server: %.1f MB%s\n", server == &plain ? "HTTP" : "HTTPS",
                    static_cast<double>(peak) / 1024.0, under ? "" : "   <- above goal");
    }
    plain.process.terminate();
    tls.process.terminate();
    return met ? 0 : 1;
}
