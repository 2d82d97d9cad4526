// Ticket notches as the game sees them: the real main window counts a burst of tickets
// paid by the simulated game (its poll, its counting task, its payout to a loopback
// back office), and the high and low phase of every notch are read back from the
// game's time-stamped writes and compared with their targets (90 % / 10 % of the ticket
// speed, whole milliseconds). Each speed is run on an idle machine and again with
// every core kept busy by spinning threads. Finally a long burst at speed "50" checks
// that no ticket is missed or added: notches the game saw = tickets it asked for =
// e-tickets the reader counted and recorded.
//
//   bench_ticket_notches [tickets per speed run (default 40)] [long burst (default 1000)]

#include "bench/Figures.h"
#include "app/App.h"
#include "game_io/PulseEngine.h"
#include "screens/MainWindow.h"
#include "simulators/game/SimGame.h"
#include "tests/support/FixtureServer.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>

using namespace pellindrow;

namespace {

using bench::Figures;
using bench::figures;

struct Game {
    void* lib = nullptr;
    template <typename F>
    F fn(const char* name)
    {
        void* p = dlsym(lib, name);
        if (!p) {
            std::fprintf(stderr, "simulated game lacks %s\n", name);
            std::exit(1);
        }
        return reinterpret_cast<F>(p);
    }
    int notches() { return fn<int (*)()>("simgame_notches")(); }
    int ticketsPaid() { return fn<int (*)()>("simgame_tickets_paid")(); }
    int pending() { return fn<int (*)()>("simgame_tickets_pending")(); }
    void pay(int n) { fn<int (*)(int)>("simgame_pay_tickets")(n); }
    std::vector<simgame_write> writes()
    {
        auto get = fn<size_t (*)(simgame_write*, size_t)>("simgame_writes");
        std::vector<simgame_write> out(get(nullptr, 0));
        out.resize(get(out.data(), out.size()));
        return out;
    }
};

// Runs the event loop until `done` holds (checked every 5 ms) or `boundMs` passed.
bool runUntil(const std::function<bool()>& done, int boundMs)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer poll;
    QTimer bound;
    bool ok = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done()) {
            ok = true;
            loop.quit();
        }
    });
    QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start(5);
    bound.setSingleShot(true);
    bound.start(boundMs);
    loop.exec();
    return ok;
}

// Spinning threads on every core while alive.
class Load {
public:
    explicit Load(bool on)
    {
        if (!on)
            return;
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i) {
            threads_.emplace_back([this] {
                volatile unsigned long spin = 0;
                while (!stop_.load(std::memory_order_relaxed))
                    spin = spin + 1;
            });
        }
    }
    ~Load()
    {
        stop_ = true;
        for (std::thread& t : threads_)
            t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

struct BurstResult {
    int asked = 0;
    int notches = 0;
    int paid = 0;
    QString counted;   // App.ETicketBalance once counting had ended
    QString recorded;  // the amount of the one e-ticket record
    int records = 0;
    std::vector<double> highUs, lowUs;  // phase minus target
    double burstMs = 0;                 // first rise to last fall
    bool completed = false;
};

// The game pays `tickets` at `speed`; the reader's poll, counting task and payout
// run as in service. Returns what the game and the back office saw.
BurstResult burst(App& app, MainWindow* w, Game& game, test::FixtureServer& office, const QString& speed,
                  int tickets)
{
    BurstResult r;
    r.asked = tickets;
    app.TicketSpeed = speed;
    app.SwipedBarcode = QStringLiteral("1234567");
    const size_t writesBefore = game.writes().size();
    const int notchesBefore = game.notches();
    const int paidBefore = game.ticketsPaid();
    const int requestsBefore = static_cast<int>(office.requests().size());
    int runs = 0;
    QMetaObject::Connection finished = QObject::connect(&w->UITask, &Task::Finished, [&] { ++runs; });

    game.pay(tickets);
    const double p = speed.toDouble();
    const int boundMs = static_cast<int>(tickets * p * 3) + 20000;
    r.completed = runUntil([&] { return runs > 0 && game.pending() == 0 && !w->UITask.isRunning(); }, boundMs);
    r.counted = app.ETicketBalance.get();
    // The payout comes 500 ms after the game went quiet.
    runUntil([&] { return !app.PayingOutNow; }, 5000);
    QObject::disconnect(finished);

    const QStringList requests = office.requests().mid(requestsBefore);
    static const QRegularExpression amount(QStringLiteral("qel_eticketwin\\.php\\?.*etickets=([^&]*)"));
    for (const QString& req : requests) {
        const auto m = amount.match(req);
        if (m.hasMatch()) {
            ++r.records;
            r.recorded = m.captured(1);
        }
    }
    r.notches = game.notches() - notchesBefore;
    r.paid = game.ticketsPaid() - paidBefore;

    const auto all = game.writes();
    std::vector<simgame_write> notch;
    for (size_t i = writesBefore; i < all.size(); ++i)
        if (all[i].pin == SIMGAME_PIN_NOTCH)
            notch.push_back(all[i]);
    const double highTarget = static_cast<double>(static_cast<long>(p * 0.9)) * 1000.0;
    const double lowTarget = static_cast<double>(static_cast<long>(p * 0.1)) * 1000.0;
    // Pairs of rise and fall; the low phase runs from a fall to the next rise (the
    // last notch's low phase ends the burst and has no next rise).
    for (size_t i = 0; i + 1 < notch.size(); i += 2) {
        if (notch[i].value != 1 || notch[i + 1].value != 0)
            break;
        r.highUs.push_back(static_cast<double>(notch[i + 1].t_ns - notch[i].t_ns) / 1000.0 - highTarget);
        if (i + 2 < notch.size() && notch[i + 2].value == 1)
            r.lowUs.push_back(static_cast<double>(notch[i + 2].t_ns - notch[i + 1].t_ns) / 1000.0 - lowTarget);
    }
    if (notch.size() >= 2)
        r.burstMs = static_cast<double>(notch[notch.size() - 1].t_ns - notch.front().t_ns) / 1e6;
    return r;
}

void printPhase(const char* phase, const std::vector<double>& us)
{
    const Figures f = figures(us);
    std::printf("    %-4s n %4zu  min %+8.1f us  p50 %+8.1f us  p99 %+8.1f us  max %+8.1f us\n", phase, us.size(),
                f.min, f.p50, f.p99, f.max);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication qapp(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const int perSpeed = argc > 1 ? std::max(2, std::atoi(argv[1])) : 40;
    const int longBurst = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;

    const QString libPath = sim::SimGame::path();
    Game game;
    game.lib = dlopen(libPath.toLocal8Bit().constData(), RTLD_NOW);
    if (!game.lib) {
        std::fprintf(stderr, "simulated game missing: %s\n", dlerror());
        return 1;
    }
    game.fn<void (*)()>("simgame_reset")();

    test::FixtureServer office;
    QTemporaryDir home;
    SettingsFile config;
    config.home = home.path();
    config.backofficeAddress = office.address();
    config.gpioLibrary = libPath;
    config.debug = false;  // its copy to standard error would time the terminal
    QDir(home.path()).mkpath(QStringLiteral("Pellindrow"));
    App app(config);
    app.WebAddress = office.address();
    app.EachTicketWorth = 1;
    app.TicketSpeed = QStringLiteral("50");
    MainWindow* w = app.ShowMainWindow();
    // The opening's ticket advance (3 s after the window opened) is over first.
    if (!runUntil([&] { return game.notches() >= 6; }, 20000)) {
        std::fprintf(stderr, "the opening's ticket advance did not come\n");
        return 1;
    }
    runUntil([] { return false; }, 200);

    std::printf("ticket notches through the main window's counting task; phase = measured - target,\n"
                "read from the simulated game's write time stamps; %d tickets per run\n",
                perSpeed);
    bool allExact = true;
    for (bool loaded : {false, true}) {
        const Load load(loaded);
        std::printf("%s\n", loaded ? "both cores loaded (one spinning thread per core)" : "idle machine");
        for (const char* speed : {"340", "240", "170", "50"}) {
            const BurstResult r = burst(app, w, game, office, QString::fromLatin1(speed), perSpeed);
            const long p = std::atol(speed);
            std::printf("  speed \"%s\" (high %ld ms / low %ld ms): asked %d, notches %d, paid %d, counted %s, "
                        "recorded %s in %d record(s), burst %.1f ms (nominal %ld)\n",
                        speed, p * 9 / 10, p / 10, r.asked, r.notches, r.paid, qPrintable(r.counted),
                        qPrintable(r.recorded), r.records, r.burstMs, p * r.asked - p / 10);
            printPhase("high", r.highUs);
            printPhase("low", r.lowUs);
            allExact = allExact && r.completed && r.notches == r.asked && r.recorded == QString::number(r.asked);
        }
    }

    std::printf("long burst at speed \"50\": %d tickets\n", longBurst);
    for (bool loaded : {false, true}) {
        const Load load(loaded);
        const BurstResult r = burst(app, w, game, office, QStringLiteral("50"), longBurst);
        const bool exact = r.completed && r.notches == longBurst && r.paid == longBurst &&
                           r.counted == QString::number(longBurst) && r.records == 1 &&
                           r.recorded == QString::number(longBurst);
        allExact = allExact && exact;
        std::printf("  %-6s game asked %d, notches seen %d, tickets paid %d, reader counted %s, recorded %s in %d "
                    "record(s): %s; burst %.1f ms (nominal %d)\n",
                    loaded ? "loaded" : "idle", longBurst, r.notches, r.paid, qPrintable(r.counted),
                    qPrintable(r.recorded), r.records, exact ? "none missed or added" : "MISMATCH", r.burstMs,
                    50 * longBurst - 5);
        printPhase("high", r.highUs);
        printPhase("low", r.lowUs);
    }
    app.CloseMainWindow();
    return allExact ? 0 : 2;
}
