// A well-behaved reader's balance look-ups against the reference back office while
// hostile clients attack it, one attack at a time. Prints the look-up latency (min, p50,
// p99, max) in each phase; the goal is p99 under 100 ms in every one.
//
//   bench_backoffice_attacks [--seconds-per-phase 5]

#include "Figures.h"

#include "backoffice_server/DeviceProof.h"
#include "backoffice_server/HttpServer.h"
#include "backoffice_server/Seed.h"
#include "backoffice_server/Store.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace pellindrow::bo;
namespace protocol = pellindrow::protocol;
using BenchClock = std::chrono::steady_clock;

namespace {

int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Connections that send nothing (slow = false) or one byte of a request head per pace.
void holdConnections(int port, int count, bool slow, int paceMs, const std::atomic<bool>& stop)
{
    std::vector<int> fds;
    for (int i = 0; i < count; ++i)
        fds.push_back(connectTo(port));
    const std::string head = "GET /QEL/qel_getbalance.php?bcode=1001 HTTP/1.1\r\nHost: x\r\n";
    std::size_t position = 0;
    while (!stop) {
        std::vector<pollfd> polls;
        for (int fd : fds)
            polls.push_back({fd, POLLIN, 0});
        ::poll(polls.data(), polls.size(), paceMs);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (polls[i].revents) {
                ::close(fds[i]);
                fds[i] = connectTo(port);
            } else if (slow && fds[i] >= 0) {
                ::send(fds[i], &head[position % head.size()], 1, MSG_NOSIGNAL);
            }
        }
        ++position;
    }
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
}

// Sends a head and then `fill` bytes until the server stops taking them, again and again.
void floodConnections(int port, const std::string& head, char fill, std::size_t total, const std::atomic<bool>& stop)
{
    const std::string chunk(64 * 1024, fill);
    while (!stop) {
        const int fd = connectTo(port);
        if (fd < 0)
            continue;
        std::size_t sent = 0;
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        while (!stop && sent < total) {
            const auto n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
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
        const std::string target = "/QEL/qel_staffcardlookup.php?bcode=" + std::to_string(10000000 + i++);
        client.Get(target, {{protocol::kProofDeviceHeader, "DEV-11"},
                            {protocol::kProofTimeHeader, std::to_string(unixNow())},
                            {protocol::kProofNonceHeader, newNonce()},
                            {protocol::kProofHeader, std::string(64, '0')}});
    }
}

}  // namespace

int main(int argc, char** argv)
{
    int secondsPerPhase = 5;
    if (argc == 3 && std::string(argv[1]) == "--seconds-per-phase")
        secondsPerPhase = std::max(1, std::atoi(argv[2]));

    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    char pattern[] = "/tmp/pellindrow-attack-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dir = pattern;
    int status = 0;
    {
        Store store((dir / "backoffice.db").string());
        store.importSeed(parseSeedText(R"json({"devices": [{"code": "DEV-11", "device_id": "11"}],
            "cards": [{"number": "1001", "balance": "5.00"}]})json"));
        const std::string secret = store.rotateDeviceSecret("DEV-11");
        HttpServer server(store, {});
        const int port = server.start("127.0.0.1", 0);

        const std::string target = "/QEL/qel_getbalanceanddisableeticket.php?bcode=1001";
        auto lookUps = [&](int seconds) {
            std::vector<double> ms;
            int failures = 0;
            const auto end = BenchClock::now() + std::chrono::seconds(seconds);
            while (BenchClock::now() < end) {
                httplib::Client reader("127.0.0.1", port);
                reader.set_keep_alive(false);
                reader.set_connection_timeout(3);
                reader.set_read_timeout(3);
                const auto stamp = unixNow();
                const auto nonce = newNonce();
                const auto started = BenchClock::now();
                const auto reply = reader.Get(
                    target, {{protocol::kProofDeviceHeader, "DEV-11"},
                             {protocol::kProofTimeHeader, std::to_string(stamp)},
                             {protocol::kProofNonceHeader, nonce},
                             {protocol::kProofVersionHeader, "2"},
                             {protocol::kProofHeader, protocol::proofOf(secret, 2, {"DEV-11", "GET", target, stamp, nonce, {}})}});
                ms.push_back(std::chrono::duration<double, std::milli>(BenchClock::now() - started).count());
                if (!reply || reply->body.find("<balance>5.00</balance>") == std::string::npos)
                    ++failures;
            }
            return std::pair{ms, failures};
        };

        struct Phase {
            const char* name;
            std::function<void(const std::atomic<bool>&)> attack;
            int threads;
        };
        const std::string bodyHead = "GET /QEL/qel_getbalance.php?bcode=1001 HTTP/1.1\r\nHost: x\r\n"
                                     "Content-Length: 419430400\r\n\r\n";
        const std::string headerHead = "GET /QEL/qel_getbalance.php?bcode=1001 HTTP/1.1\r\nHost: x\r\nX-Big: ";
        const std::vector<Phase> phases{
            {"no attack", nullptr, 0},
            {"500 idle connections", [&](const auto& stop) { holdConnections(port, 500, false, 200, stop); }, 1},
            {"16 slow connections (1 byte/2 s)", [&](const auto& stop) { holdConnections(port, 16, true, 2000, stop); }, 1},
            {"500 idle + 16 slow", [&](const auto& stop) {
                 std::thread slow([&] { holdConnections(port, 16, true, 2000, stop); });
                 holdConnections(port, 500, false, 200, stop);
                 slow.join();
             }, 1},
            {"400 MB bodies, 4 clients", [&](const auto& stop) { floodConnections(port, bodyHead, 'x', 419430400, stop); }, 4},
            {"305 MB headers, 4 clients", [&](const auto& stop) { floodConnections(port, headerHead, 'h', 319815680, stop); }, 4},
            {"forged proofs, 4 clients", [&](const auto& stop) { forgeRequests(port, stop); }, 4},
        };

        std::printf("look-ups of a well-behaved reader (fresh connection each, signed), %d s per phase\n",
                    secondsPerPhase);
        std::printf("%-36s %8s %8s %8s %8s %8s %8s\n", "phase", "count", "failed", "min ms", "p50 ms", "p99 ms",
                    "max ms");
        for (const auto& phase : phases) {
            std::atomic<bool> stop{false};
            std::vector<std::thread> attackers;
            for (int t = 0; t < phase.threads; ++t)
                attackers.emplace_back([&] { phase.attack(stop); });
            const auto [ms, failures] = lookUps(secondsPerPhase);
            stop = true;
            for (auto& a : attackers)
                a.join();
            const auto f = pellindrow::bench::figures(ms);
            std::printf("%-36s %8zu %8d %8.2f %8.2f %8.2f %8.2f%s\n", phase.name, ms.size(), failures, f.min, f.p50,
                        f.p99, f.max, f.p99 < 100.0 && failures == 0 ? "" : "   <- above goal");
            if (f.p99 >= 100.0 || failures)
                status = 1;
        }
        server.stop();
    }
    std::filesystem::remove_all(dir);
    return status;
}
