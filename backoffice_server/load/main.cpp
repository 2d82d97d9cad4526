// Load tool for the reference back office: simulated readers doing balance look-ups and
// play records over loopback, bounded in count and time. It reports requests per second
// and latency percentiles, then checks that the ledger and the balances agree.
//
//   pellindrow-backoffice-load [--server HOST:PORT --db FILE] [--readers 50]
//                              [--requests 20000] [--seconds 60] [--cards 10] [--path /QEL/]
//
// Without --server it runs its own back office on a temporary database, port 0. With
// --server it needs the server's --db file (on this machine) to seed its cards and to
// check the ledger; it adds a device "load-1" and cards "LOAD-0001"... to it, and gives
// the device a fresh secret: every request carries a device proof, as readers send them.

#include "backoffice_server/DeviceProof.h"
#include "backoffice_server/HttpServer.h"
#include "backoffice_server/Money.h"
#include "backoffice_server/Seed.h"
#include "backoffice_server/Store.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace pellindrow::bo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kPriceCents = 25;
constexpr std::int64_t kStartBalanceCents = 5000;
const char* const kDeviceId = "load-1";
const char* const kDeviceCode = "LOAD-CODE";

struct Settings {
    std::string server;
    std::string db;
    std::string path = "/QEL/";
    int readers = 50;
    std::int64_t requests = 20000;
    int seconds = 60;
    int cards = 10;
};

struct ReaderResult {
    std::vector<double> latenciesMs;
    std::int64_t lookups = 0;
    std::int64_t plays = 0;
    std::int64_t errors = 0;
    std::map<std::string, std::int64_t> acceptedPlays;  // card -> plays answered with status 1
    std::int64_t refusedPlays = 0;
};

std::string cardNumber(int index)
{
    char text[32];
    std::snprintf(text, sizeof text, "LOAD-%04d", index + 1);
    return text;
}

bool isLoopback(const std::string& host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

int usage(const std::string& message)
{
    std::cerr << "pellindrow-backoffice-load: " << message
              << "\nusage: pellindrow-backoffice-load [--server HOST:PORT --db FILE] [--readers N] [--requests N]"
                 " [--seconds S] [--cards N] [--path /QEL/]\n";
    return 2;
}

double percentile(const std::vector<double>& sorted, double p)
{
    if (sorted.empty())
        return 0;
    const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

// One simulated reader: a fresh connection per request, as the reader makes them.
void runReader(int index, const Settings& s, const std::string& host, int port, const std::string& secret,
               std::atomic<std::int64_t>& budget, Clock::time_point deadline, ReaderResult& result)
{
    std::mt19937 random(static_cast<unsigned>(index) * 7919u + 1u);
    std::uniform_int_distribution<int> pickCard(0, s.cards - 1);
    std::uniform_int_distribution<int> pickKind(0, 9);
    static const char* const lookups[] = {"qel_getbalance.php", "qel_getbalanceandeticket.php",
                                          "qel_getbalanceanddisableeticket.php"};
    const std::string price = formatCents(kPriceCents);
    while (budget.fetch_sub(1) > 0 && Clock::now() < deadline) {
        const std::string card = cardNumber(pickCard(random));
        const int kind = pickKind(random);
        const bool play = kind < 3;  // three plays in ten requests
        const std::string target = play ? s.path + "qel_addtrans.php?bcode=" + card + "&device_id=" + kDeviceId +
                                              "&points=" + price + "&quantity=1"
                                        : s.path + lookups[kind % 3] + "?bcode=" + card;
        httplib::Client client(host, port);
        client.set_keep_alive(false);
        client.set_connection_timeout(10);
        client.set_read_timeout(30);
        const auto started = Clock::now();
        httplib::Headers proof;
        proof.emplace(kProofDeviceHeader, kDeviceCode);
        const auto stamp = unixNow();
        const auto nonce = newNonce();
        proof.emplace(kProofTimeHeader, std::to_string(stamp));
        proof.emplace(kProofNonceHeader, nonce);
        proof.emplace(kProofHeader, proofFor(secret, kDeviceCode, "GET", target, stamp, nonce));
        const auto response = client.Get(target, proof);
        result.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        if (!response || response->status != 200) {
            ++result.errors;
            continue;
        }
        if (!play) {
            ++result.lookups;
            if (response->body.find("<balance>") == std::string::npos)
                ++result.errors;
            continue;
        }
        ++result.plays;
        if (response->body.find("<status>1</status>") != std::string::npos)
            ++result.acceptedPlays[card];
        else if (response->body.find("<status>0</status>") != std::string::npos)
            ++result.refusedPlays;
        else
            ++result.errors;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage("option " + arg + " needs a value");
        const std::string value = argv[++i];
        auto number = [&](std::int64_t low, std::int64_t high) {
            const auto parsed = parseCount(value, 9);
            if (!parsed || *parsed < low || *parsed > high)
                throw std::invalid_argument(arg + " must be a number from " + std::to_string(low) + " to " +
                                            std::to_string(high));
            return *parsed;
        };
        try {
            if (arg == "--server")
                s.server = value;
            else if (arg == "--db")
                s.db = value;
            else if (arg == "--path")
                s.path = value;
            else if (arg == "--readers")
                s.readers = static_cast<int>(number(1, 1000));
            else if (arg == "--requests")
                s.requests = number(1, 100000000);
            else if (arg == "--seconds")
                s.seconds = static_cast<int>(number(1, 3600));
            else if (arg == "--cards")
                s.cards = static_cast<int>(number(1, 9999));
            else
                return usage("unknown option " + arg);
        } catch (const std::invalid_argument& e) {
            return usage(e.what());
        }
    }
    if (!s.server.empty() && s.db.empty())
        return usage("--server needs --db, the server's database file, to seed cards and check the ledger");

    std::filesystem::path tempDir;
    std::unique_ptr<Store> ownStore;
    std::unique_ptr<HttpServer> ownServer;
    std::string host = "127.0.0.1";
    int port = 0;
    try {
        if (s.server.empty()) {
            char pattern[] = "/tmp/pellindrow-load-XXXXXX";
            if (!mkdtemp(pattern))
                throw std::runtime_error("cannot create a temporary folder");
            tempDir = pattern;
            s.db = (tempDir / "backoffice.db").string();
            ownStore = std::make_unique<Store>(s.db);
            HttpServer::Options options;
            options.scriptPath = s.path;
            ownServer = std::make_unique<HttpServer>(*ownStore, options);
            port = ownServer->start(host, 0);
        } else {
            std::tie(host, port) = parseListenAddress(s.server);
            if (!isLoopback(host))
                return usage("the load tool only talks to loopback addresses");
        }

        Store store(s.db);
        SeedData seed;
        seed.devices.push_back(Fields{{"code", kDeviceCode}, {"device_id", kDeviceId}, {"price1_1", formatCents(kPriceCents)}});
        for (int i = 0; i < s.cards; ++i)
            seed.cards.push_back(Card{cardNumber(i), kStartBalanceCents, 0, false, true});
        store.importSeed(seed);
        const std::string secret = store.rotateDeviceSecret(kDeviceCode);
        const std::int64_t firstId = store.lastLedgerId();

        std::cout << "back office " << host << ':' << port << (ownServer ? " (own, temporary database)" : "") << ", "
                  << s.readers << " readers, at most " << s.requests << " requests in " << s.seconds << " s, "
                  << s.cards << " cards of " << formatCents(kStartBalanceCents) << ", play "
                  << formatCents(kPriceCents) << std::endl;

        std::atomic<std::int64_t> budget{s.requests};
        std::vector<ReaderResult> results(static_cast<std::size_t>(s.readers));
        std::vector<std::thread> readers;
        const auto started = Clock::now();
        const auto deadline = started + std::chrono::seconds(s.seconds);
        for (int i = 0; i < s.readers; ++i)
            readers.emplace_back(runReader, i, std::cref(s), std::cref(host), port, std::cref(secret), std::ref(budget),
                                 deadline,
                                 std::ref(results[static_cast<std::size_t>(i)]));
        for (auto& reader : readers)
            reader.join();
        const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();

        ReaderResult total;
        for (auto& r : results) {
            total.latenciesMs.insert(total.latenciesMs.end(), r.latenciesMs.begin(), r.latenciesMs.end());
            total.lookups += r.lookups;
            total.plays += r.plays;
            total.errors += r.errors;
            total.refusedPlays += r.refusedPlays;
            for (const auto& [card, count] : r.acceptedPlays)
                total.acceptedPlays[card] += count;
        }
        std::sort(total.latenciesMs.begin(), total.latenciesMs.end());
        std::int64_t accepted = 0;
        for (const auto& [card, count] : total.acceptedPlays)
            accepted += count;
        const auto requests = static_cast<std::int64_t>(total.latenciesMs.size());

        std::printf("requests %lld in %.2f s: %.1f requests/s\n", static_cast<long long>(requests), elapsed,
                    static_cast<double>(requests) / elapsed);
        std::printf("  balance look-ups %lld, plays %lld (accepted %lld, refused %lld), errors %lld\n",
                    static_cast<long long>(total.lookups), static_cast<long long>(total.plays),
                    static_cast<long long>(accepted), static_cast<long long>(total.refusedPlays),
                    static_cast<long long>(total.errors));
        std::printf("latency ms: p50 %.2f, p99 %.2f, max %.2f\n", percentile(total.latenciesMs, 0.50),
                    percentile(total.latenciesMs, 0.99), total.latenciesMs.empty() ? 0.0 : total.latenciesMs.back());
        if (ownStore)
            std::printf("records %lld in %lld commits\n", static_cast<long long>(total.plays),
                        static_cast<long long>(ownStore->groupState().commits));
        std::fflush(stdout);

        if (ownServer)
            ownServer->stop();

        // The store's own check: every card's balance is the sum of its ledger records.
        std::vector<std::string> problems = store.checkLedger();
        // And what the readers were told agrees with what was recorded and charged.
        std::map<std::string, std::int64_t> recorded;
        for (const auto& record : store.ledger(firstId))
            if (record.kind == "play" && record.outcome == "accepted")
                ++recorded[record.card];
        for (int i = 0; i < s.cards; ++i) {
            const std::string card = cardNumber(i);
            const std::int64_t told = total.acceptedPlays[card];
            const std::int64_t expected = kStartBalanceCents - told * kPriceCents;
            const auto balance = store.card(card)->balanceCents;
            if (total.errors == 0 && recorded[card] != told)
                problems.push_back("card " + card + ": " + std::to_string(told) + " plays accepted but " +
                                   std::to_string(recorded[card]) + " in the ledger");
            if (total.errors == 0 && balance != expected)
                problems.push_back("card " + card + ": balance " + formatCents(balance) + ", expected " +
                                   formatCents(expected));
            if (balance < 0)
                problems.push_back("card " + card + ": negative balance");
        }
        if (total.errors != 0)
            problems.push_back(std::to_string(total.errors) + " requests failed; their outcome is unknown to the readers");
        ownServer.reset();
        ownStore.reset();
        if (!tempDir.empty())
            std::filesystem::remove_all(tempDir);

        for (const auto& problem : problems)
            std::cout << "DISCREPANCY: " << problem << '\n';
        if (problems.empty())
            std::cout << "ledger consistent" << std::endl;
        return problems.empty() ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "pellindrow-backoffice-load: " << e.what() << '\n';
        if (!tempDir.empty()) {
            ownServer.reset();
            ownStore.reset();
            std::filesystem::remove_all(tempDir);
        }
        return 1;
    }
}
