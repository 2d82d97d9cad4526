// Load tool for the reference back office: simulated readers doing balance look-ups and
// play records over loopback, bounded in count and time. It reports requests per second
// and latency percentiles, then checks that the ledger and the balances agree.
//
//   pellindrow-backoffice-load [--server HOST:PORT --db FILE|postgresql://...] [--readers 50]
//                              [--requests 20000] [--seconds 60] [--cards 10] [--path /QEL/]
//                              [--rate REQUESTS_PER_SECOND]
//
//   pellindrow-backoffice-load --compare [--postgres postgresql://...] [--server-threads N] ...
//
// Without --server it runs its own back office on a temporary database, port 0. With
// --server it needs the server's --db (a file on this machine, or the PostgreSQL address)
// to seed its cards and to check the ledger; --compare runs the same readers three times
// against `pellindrow-backoffice serve` processes: on SQLite, on PostgreSQL with one
// server, on PostgreSQL with two (readers spread over both), and prints them side by
// side. Each run adds a device "load-1" and cards "LOAD-0001"... to its database, and
// gives the device a fresh secret: every request carries a device proof, as readers
// send them.
//
// Beside latency, --compare shows where the time goes: CPU-seconds per 1,000 requests of
// the server processes, of the database server (PostgreSQL's processes; SQLite runs inside
// the server) and of the readers themselves, and the database round trips each request
// cost (the servers count them and say so when they stop).
//
// By default each reader sends its next request as soon as the last one is answered, so
// the figures show how much the server can take. With --rate the readers together offer
// that many requests a second, each on a fixed timetable whatever the answers take, as a
// site's readers do: then the latency is counted from when a request was due, so a server
// that falls behind shows it in its percentiles instead of slowing the readers down.

#include "backoffice_server/DeviceProof.h"
#include "backoffice_server/HttpServer.h"
#include "backoffice_server/Money.h"
#include "backoffice_server/Seed.h"
#include "backoffice_server/ServeProcess.h"
#include "backoffice_server/Store.h"

#include <httplib.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace pellindrow::bo;
namespace protocol = pellindrow::protocol;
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
    std::int64_t rate = 0;  // requests a second offered by all readers together; 0: as fast as answered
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
              << "\nusage: pellindrow-backoffice-load [--server HOST:PORT --db FILE|postgresql://...] [--readers N]"
                 " [--requests N] [--seconds S] [--cards N] [--path /QEL/] [--server-threads N] [--rate N]\n"
                 "       pellindrow-backoffice-load --compare [--postgres postgresql://...] [same options]\n";
    return 2;
}

double percentile(const std::vector<double>& sorted, double p)
{
    if (sorted.empty())
        return 0;
    const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

// ---- where the time goes -------------------------------------------------------------------

// User and system CPU of a process in seconds, from /proc; with `reaped`, also that of its
// children that have ended and been waited for. -1 when the process is gone.
double cpuSeconds(pid_t pid, bool reaped)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return -1;
    // Fields after the command name (which may hold spaces) start with the state, field 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string word; fields >> word;)
        f.push_back(word);
    if (f.size() < 15)
        return -1;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    double ticks = std::stod(f[11]) + std::stod(f[12]);  // utime, stime
    if (reaped)
        ticks += std::stod(f[13]) + std::stod(f[14]);  // cutime, cstime
    return ticks / tick;
}

pid_t parentOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return 0;
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

// A process and all its children: those running now and those it has waited for (a
// database server's backends come and go with their connections).
double treeCpuSeconds(pid_t root)
{
    double total = cpuSeconds(root, true);
    if (total < 0)
        return -1;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid > 0 && parentOf(pid) == root)
                total += std::max(0.0, cpuSeconds(pid, false));
        }
        closedir(proc);
    }
    return total;
}

// The PostgreSQL server's main process (its backends are its children), from the data
// directory it reports; 0 when it cannot be found (it runs elsewhere, or this user may
// not ask).
pid_t postmasterOf(const std::string& address)
{
    try {
        auto db = openPostgres(address, 30000);
        Statement directory(*db, "SELECT current_setting('data_directory')");
        if (!directory.step())
            return 0;
        std::ifstream pidFile(directory.text(0) + "/postmaster.pid");
        pid_t pid = 0;
        pidFile >> pid;
        return pid;
    } catch (const std::exception&) {
        return 0;
    }
}

double ownCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The processes whose CPU a run measures.
struct Processes {
    std::vector<pid_t> servers;
    pid_t database = 0;  // 0: inside the servers (SQLite), or not found
};

struct CpuSample {
    double servers = 0, database = -1, readers = 0;
};

CpuSample sample(const Processes& p)
{
    CpuSample s;
    for (pid_t pid : p.servers)
        s.servers += std::max(0.0, cpuSeconds(pid, false));
    if (p.database > 0)
        s.database = treeCpuSeconds(p.database);
    s.readers = ownCpuSeconds();
    return s;
}

// The proof headers a reader with the device's secret sends with `target`.
httplib::Headers signedHeaders(const std::string& secret, const std::string& target)
{
    const auto stamp = unixNow();
    const auto nonce = newNonce();
    return {{protocol::kProofDeviceHeader, kDeviceCode},
            {protocol::kProofTimeHeader, std::to_string(stamp)},
            {protocol::kProofNonceHeader, nonce},
            {protocol::kProofVersionHeader, std::to_string(protocol::kProofVersion)},
            {protocol::kProofHeader,
             protocol::proofOf(secret, protocol::kProofVersion, {kDeviceCode, "GET", target, stamp, nonce, {}})}};
}

// One simulated reader: a fresh connection per request, as the reader makes them.
void runReader(int index, const Settings& s, const std::string& host, const std::vector<int>& ports, const std::string& secret,
               std::atomic<std::int64_t>& budget, Clock::time_point deadline, ReaderResult& result)
{
    std::mt19937 random(static_cast<unsigned>(index) * 7919u + 1u);
    std::uniform_int_distribution<int> pickCard(0, s.cards - 1);
    std::uniform_int_distribution<int> pickKind(0, 9);
    static const char* const lookups[] = {"qel_getbalance.php", "qel_getbalanceandeticket.php",
                                          "qel_getbalanceanddisableeticket.php"};
    const std::string price = formatCents(kPriceCents);
    // On a timetable, each reader's requests are `interval` apart, and the readers' first
    // requests are spread over the first interval so that they do not all arrive at once.
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(s.rate > 0 ? static_cast<double>(s.readers) / static_cast<double>(s.rate) : 0.0));
    auto due = Clock::now() + interval * index / s.readers;
    while (budget.fetch_sub(1) > 0 && Clock::now() < deadline) {
        if (s.rate > 0) {
            if (due >= deadline)
                break;
            std::this_thread::sleep_until(due);
        }
        const std::string card = cardNumber(pickCard(random));
        const int kind = pickKind(random);
        const bool play = kind < 3;  // three plays in ten requests
        const std::string target = play ? s.path + "qel_addtrans.php?bcode=" + card + "&device_id=" + kDeviceId +
                                              "&points=" + price + "&quantity=1"
                                        : s.path + lookups[kind % 3] + "?bcode=" + card;
        // Readers are spread over the servers, as a chain's readers point at either.
        httplib::Client client(host, ports[static_cast<std::size_t>(index) % ports.size()]);
        client.set_keep_alive(false);
        client.set_connection_timeout(10);
        client.set_read_timeout(30);
        const auto started = s.rate > 0 ? due : Clock::now();
        due += interval;
        const auto response = client.Get(target, signedHeaders(secret, target));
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

// What one run measured.
struct Figures {
    std::int64_t requests = 0;
    double elapsed = 0;
    double p50 = 0, p99 = 0, max = 0;
    std::int64_t lookups = 0, plays = 0, accepted = 0, refused = 0, errors = 0;
    std::vector<std::string> problems;  // empty: the ledger is consistent
    // CPU-seconds while the readers ran; database -1: not measured (SQLite: in the server).
    CpuSample cpu;
    double roundTripsPerRequest = -1;  // -1: not known
    bool databaseInServer = false;     // SQLite: its work is in the servers' figure
    double perSecond() const { return elapsed > 0 ? static_cast<double>(requests) / elapsed : 0; }
    double perThousand(double seconds) const
    {
        return requests > 0 && seconds >= 0 ? seconds * 1000.0 / static_cast<double>(requests) : -1;
    }
};

// Seeds the cards and the device into `db`, runs the readers against `ports` and checks
// the ledger and the balances against what the readers were told.
Figures measure(const Settings& s, const std::string& db, const std::string& host, const std::vector<int>& ports,
                bool quiet, const Processes& processes = {})
{
    Store store(db);
    SeedData seed;
    seed.devices.push_back(Fields{{"code", kDeviceCode}, {"device_id", kDeviceId}, {"price1_1", formatCents(kPriceCents)}});
    for (int i = 0; i < s.cards; ++i)
        seed.cards.push_back(Card{cardNumber(i), kStartBalanceCents, 0, false, true});
    store.importSeed(seed);
    const std::string secret = store.rotateDeviceSecret(kDeviceCode);
    const std::int64_t firstId = store.lastLedgerId();
    std::map<std::string, std::int64_t> startBalance;
    for (int i = 0; i < s.cards; ++i)
        startBalance[cardNumber(i)] = store.card(cardNumber(i))->balanceCents;

    if (!quiet) {
        std::cout << "back office " << host << ':' << ports.front() << ", " << s.readers << " readers, at most "
                  << s.requests << " requests in " << s.seconds << " s, " << s.cards << " cards of "
                  << formatCents(kStartBalanceCents) << ", play " << formatCents(kPriceCents);
        if (s.rate > 0)
            std::cout << ", offered " << s.rate << " requests/s";
        std::cout << std::endl;
    }

    std::atomic<std::int64_t> budget{s.requests};
    std::vector<ReaderResult> results(static_cast<std::size_t>(s.readers));
    std::vector<std::thread> readers;
    const CpuSample cpuBefore = sample(processes);
    const auto started = Clock::now();
    const auto deadline = started + std::chrono::seconds(s.seconds);
    for (int i = 0; i < s.readers; ++i)
        readers.emplace_back(runReader, i, std::cref(s), std::cref(host), std::cref(ports), std::cref(secret),
                             std::ref(budget), deadline, std::ref(results[static_cast<std::size_t>(i)]));
    for (auto& reader : readers)
        reader.join();

    Figures f;
    f.elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    const CpuSample cpuAfter = sample(processes);
    f.cpu.servers = cpuAfter.servers - cpuBefore.servers;
    f.cpu.readers = cpuAfter.readers - cpuBefore.readers;
    f.cpu.database = cpuBefore.database >= 0 && cpuAfter.database >= 0 ? cpuAfter.database - cpuBefore.database : -1;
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
    for (const auto& [card, count] : total.acceptedPlays)
        f.accepted += count;
    f.requests = static_cast<std::int64_t>(total.latenciesMs.size());
    f.p50 = percentile(total.latenciesMs, 0.50);
    f.p99 = percentile(total.latenciesMs, 0.99);
    f.max = total.latenciesMs.empty() ? 0.0 : total.latenciesMs.back();
    f.lookups = total.lookups;
    f.plays = total.plays;
    f.refused = total.refusedPlays;
    f.errors = total.errors;

    // The store's own check: every card's balance is the sum of its ledger records.
    f.problems = store.checkLedger();
    // And what the readers were told agrees with what was recorded and charged.
    std::map<std::string, std::int64_t> recorded;
    for (const auto& record : store.ledger(firstId))
        if (record.kind == "play" && record.outcome == "accepted")
            ++recorded[record.card];
    for (int i = 0; i < s.cards; ++i) {
        const std::string card = cardNumber(i);
        const std::int64_t told = total.acceptedPlays[card];
        const std::int64_t expected = startBalance[card] - told * kPriceCents;
        const auto balance = store.card(card)->balanceCents;
        if (total.errors == 0 && recorded[card] != told)
            f.problems.push_back("card " + card + ": " + std::to_string(told) + " plays accepted but " +
                                 std::to_string(recorded[card]) + " in the ledger");
        if (total.errors == 0 && balance != expected)
            f.problems.push_back("card " + card + ": balance " + formatCents(balance) + ", expected " +
                                 formatCents(expected));
        if (balance < 0)
            f.problems.push_back("card " + card + ": negative balance");
    }
    if (total.errors != 0)
        f.problems.push_back(std::to_string(total.errors) + " requests failed; their outcome is unknown to the readers");
    return f;
}

// A `pellindrow-backoffice serve` child process (the executable beside this one), on
// loopback port 0; stopped when this object goes. Its standard error goes to a file, for
// the line it writes when it stops.
class ServerProcess {
public:
    ServerProcess(const std::string& db, int threads, const std::filesystem::path& errorFile)
        : errorFile_(errorFile),
          process_((std::filesystem::canonical("/proc/self/exe").parent_path() / "pellindrow-backoffice").string(),
                   {"serve", "--db", db, "--listen", "127.0.0.1:0", "--threads", std::to_string(threads)},
                   errorFile.string())
    {
        if (!process_.started())
            throw std::runtime_error("cannot start pellindrow-backoffice");
        const std::string line = process_.firstLine();
        const auto colon = line.rfind(':');
        port_ = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
        if (port_ <= 0)
            throw std::runtime_error("the back office did not start on " + redactedAddress(db));
    }
    ~ServerProcess() { process_.terminate(); }
    int port() const { return port_; }
    pid_t pid() const { return process_.pid(); }

    // Stops the server; the requests it handled and the database round trips it made,
    // from its last words ("... after N requests and M database round trips").
    std::pair<std::int64_t, std::int64_t> stop()
    {
        process_.terminate();
        std::ifstream in(errorFile_);
        std::string line, last;
        while (std::getline(in, line))
            if (line.find(" database round trips") != std::string::npos)
                last = line;
        long long requests = 0, trips = 0;
        const auto after = last.find(" after ");
        if (after == std::string::npos ||
            std::sscanf(last.c_str() + after, " after %lld requests and %lld database round trips", &requests, &trips) != 2)
            return {0, 0};
        return {requests, trips};
    }

private:
    std::filesystem::path errorFile_;
    ServeProcess process_;
    int port_ = 0;
};

// The PostgreSQL address with a schema of its own for one run (created empty).
std::string freshSchema(const std::string& base, const std::string& schema)
{
    auto admin = openPostgres(base, 30000);
    admin->exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema);
    return base + (base.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema;
}

void dropSchema(const std::string& base, const std::string& schema)
{
    try {
        openPostgres(base, 30000)->exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    } catch (const std::exception&) {
    }
}

// SQLite, PostgreSQL with one server and PostgreSQL with two servers, one after the
// other with the same readers, printed side by side.
int compare(const Settings& s, const std::string& postgres, int threads)
{
    struct Run {
        std::string name;
        Figures figures;
    };
    std::vector<Run> runs;
    char pattern[] = "/tmp/pellindrow-load-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("cannot create a temporary folder");
    const std::filesystem::path tempDir = pattern;
    struct RemoveDir {
        std::filesystem::path dir;
        ~RemoveDir() { std::filesystem::remove_all(dir); }
    } removeDir{tempDir};

    std::cout << s.readers << " readers, at most " << s.requests << " requests or " << s.seconds << " s per run, "
              << s.cards << " cards, server threads " << threads;
    if (s.rate > 0)
        std::cout << ", offered " << s.rate << " requests/s (latency from when each request was due)";
    std::cout << std::endl;
    // Runs the readers against `servers` processes on `db`, with the database's own
    // processes measured when it has them.
    auto run = [&](const std::string& name, const std::string& db, int servers, pid_t database) {
        { Store create(db); }
        std::vector<std::unique_ptr<ServerProcess>> processes;
        std::vector<int> ports;
        Processes measured;
        measured.database = database;
        for (int i = 0; i < servers; ++i) {
            processes.push_back(std::make_unique<ServerProcess>(
                db, threads, tempDir / ("server-" + std::to_string(runs.size()) + "-" + std::to_string(i) + ".err")));
            ports.push_back(processes.back()->port());
            measured.servers.push_back(processes.back()->pid());
        }
        Figures figures = measure(s, db, "127.0.0.1", ports, true, measured);
        std::int64_t requests = 0, trips = 0;
        for (auto& process : processes) {
            const auto [handled, made] = process->stop();
            requests += handled;
            trips += made;
        }
        if (requests > 0)
            figures.roundTripsPerRequest = static_cast<double>(trips) / static_cast<double>(requests);
        figures.databaseInServer = !isPostgresAddress(db);
        runs.push_back({name, figures});
        std::cout << "  done: " << name << std::endl;
    };
    run("SQLite, 1 server", (tempDir / "backoffice.db").string(), 1, 0);
    const pid_t postmaster = postmasterOf(postgres);
    for (int servers : {1, 2}) {
        const std::string schema = "load_" + std::to_string(servers) + "_" + std::to_string(getpid());
        run("PostgreSQL, " + std::to_string(servers) + " server" + (servers > 1 ? "s" : ""),
            freshSchema(postgres, schema), servers, postmaster);
        dropSchema(postgres, schema);
    }

    std::printf("\n%-22s %8s %8s %7s %7s %8s %6s  %-11s %8s %8s %8s %7s\n", "", "requests", "req/s", "p50 ms",
                "p99 ms", "max ms", "errors", "ledger", "server", "database", "readers", "round");
    std::printf("%-22s %8s %8s %7s %7s %8s %6s  %-11s %8s %8s %8s %7s\n", "", "", "", "", "", "", "", "",
                "cpu-s/1k", "cpu-s/1k", "cpu-s/1k", "trips/r");
    bool consistent = true;
    auto cell = [](double value, const char* format, const char* none) {
        char text[32];
        if (value < 0)
            std::snprintf(text, sizeof text, "%s", none);
        else
            std::snprintf(text, sizeof text, format, value);
        return std::string(text);
    };
    for (const auto& run : runs) {
        const auto& f = run.figures;
        consistent &= f.problems.empty();
        std::printf("%-22s %8lld %8.1f %7.2f %7.2f %8.2f %6lld  %-11s %8s %8s %8s %7s\n", run.name.c_str(),
                    static_cast<long long>(f.requests), f.perSecond(), f.p50, f.p99, f.max,
                    static_cast<long long>(f.errors), f.problems.empty() ? "consistent" : "DISCREPANCY",
                    cell(f.perThousand(f.cpu.servers), "%.3f", "?").c_str(),
                    cell(f.perThousand(f.cpu.database), "%.3f", f.databaseInServer ? "in server" : "?").c_str(),
                    cell(f.perThousand(f.cpu.readers), "%.3f", "?").c_str(),
                    cell(f.roundTripsPerRequest, "%.2f", "?").c_str());
        for (const auto& problem : f.problems)
            std::printf("    DISCREPANCY (%s): %s\n", run.name.c_str(), problem.c_str());
    }
    if (runs.size() == 3 && runs[0].figures.perSecond() > 0)
        std::printf("\nPostgreSQL, 2 servers: %.2fx SQLite's requests/s\n",
                    runs[2].figures.perSecond() / runs[0].figures.perSecond());
    std::fflush(stdout);
    return consistent ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    Settings s;
    std::string postgres;
    bool compareRuns = false;
    int threads = 16;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--compare") {
            compareRuns = true;
            continue;
        }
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
            else if (arg == "--postgres")
                postgres = value;
            else if (arg == "--rate")
                s.rate = number(1, 1000000);
            else if (arg == "--server-threads")
                threads = static_cast<int>(number(1, 999));
            else
                return usage("unknown option " + arg);
        } catch (const std::invalid_argument& e) {
            return usage(e.what());
        }
    }
    if (compareRuns) {
        if (postgres.empty() && std::getenv("PELLINDROW_TEST_POSTGRES"))
            postgres = std::getenv("PELLINDROW_TEST_POSTGRES");
        if (!isPostgresAddress(postgres))
            return usage("--compare needs --postgres postgresql://... (or run it under scripts/with-postgres)");
        try {
            return compare(s, postgres, threads);
        } catch (const std::exception& e) {
            std::cerr << "pellindrow-backoffice-load: " << e.what() << '\n';
            return 1;
        }
    }
    if (!s.server.empty() && s.db.empty())
        return usage("--server needs --db, the server's database (file or postgresql://...), to seed cards and check the ledger");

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
            options.threads = threads;
            ownServer = std::make_unique<HttpServer>(*ownStore, options);
            port = ownServer->start(host, 0);
        } else {
            std::tie(host, port) = parseListenAddress(s.server);
            if (!isLoopback(host))
                return usage("the load tool only talks to loopback addresses");
        }

        Figures f = measure(s, s.db, host, {port}, false);
        std::printf("requests %lld in %.2f s: %.1f requests/s\n", static_cast<long long>(f.requests), f.elapsed,
                    f.perSecond());
        std::printf("  balance look-ups %lld, plays %lld (accepted %lld, refused %lld), errors %lld\n",
                    static_cast<long long>(f.lookups), static_cast<long long>(f.plays),
                    static_cast<long long>(f.accepted), static_cast<long long>(f.refused),
                    static_cast<long long>(f.errors));
        std::printf("latency ms: p50 %.2f, p99 %.2f, max %.2f\n", f.p50, f.p99, f.max);
        if (ownStore)
            std::printf("records %lld in %lld commits\n", static_cast<long long>(f.plays),
                        static_cast<long long>(ownStore->groupState().commits));
        std::fflush(stdout);

        if (ownServer)
            ownServer->stop();
        ownServer.reset();
        ownStore.reset();
        if (!tempDir.empty())
            std::filesystem::remove_all(tempDir);

        for (const auto& problem : f.problems)
            std::cout << "DISCREPANCY: " << problem << '\n';
        if (f.problems.empty())
            std::cout << "ledger consistent" << std::endl;
        return f.problems.empty() ? 0 : 1;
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
