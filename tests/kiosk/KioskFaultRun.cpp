// Fault run of a kiosk reader: the reader (a child process running the main window's
// logic on a null view, game class "5") serves a simulated Elaut machine on a
// pseudo-terminal and moves the points players win on it to their cards at a loopback
// back office, while this program kills it with SIGKILL at random moments (counting,
// on the collect screen, in the transfer, and between a points record and the clear)
// and starts it again. The machine misbehaves at random in its named ways, the back
// office refuses, answers 503 or 500, or answers after the reader's time-out, and
// staff reset the machine when the reader asks for it.
//
// The machine and the back office live in this program and outlive every reader:
// they are the two observers, each counting on its own side (the reader's journal is
// never asked). What the journal promises:
//   points cleared from the machine (by a clear, or by staff after a credited
//   transfer the machine kept) = points credited at the back office,
// and no point is ever credited before it was won (double credits 0).
//
// Usage: pellindrow-kiosk-faultrun [--sessions N] [--seed S] [--kill-mean-ms M]
//        [--scale X] [--dir FOLDER]
// Exit status 0 when the promise held.

#include "SimKiosk.h"
#include "backoffice/BackOffice.h"
#include "backoffice/Outbox.h"
#include "base/Clock.h"
#include "base/Settings.h"
#include "base/SystemCommands.h"
#include "kiosk/KioskSession.h"
#include "screens/MainScreen.h"
#include "simulators/game/SimGame.h"
#include "tests/support/FastClock.h"
#include "tests/support/KioskFaultParts.h"
#include "tests/support/NullScreenView.h"
#include "tests/support/ServingThread.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

using namespace pellindrow;
using sim::SimKiosk;
using pellindrow::test::FastClock;

namespace {

// What the reader is doing, for the killer to tell where its kills landed.
enum Phase : char {
    Starting = 'o',
    Idle = 'i',
    Counting = 'c',
    CollectWaits = 's',
    Transfer = 't',     // the please-wait screen: settle, disable, read, record
    Held = 'h',         // a points row recorded and not yet cleared
    OutOfOrder = 'x',
};

// Shared between the killer and its reader, in a small mapped file.
struct Shared {
    char phase;
    int32_t resetsAsked;  // "Reset Yellow Kiosk" messages the readers put up
};

Shared* mapShared(const QString& file)
{
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, sizeof(Shared)) != 0)
        return nullptr;
    void* p = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<Shared*>(p);
}

// ---------------------------------------------------------------- the reader (child)

// The window shows nothing; it counts the reader's calls for staff.
class NullView : public test::NullScreenView {
public:
    explicit NullView(Shared* shared) : shared_(shared) {}
    void showMessage(const QString& text) override
    {
        if (shared_ && text == test::kResetKioskMessage)
            std::atomic_ref<int32_t>(shared_->resetsAsked).fetch_add(1);
    }

private:
    Shared* shared_;
};

int runReader(const QString& dir, const QString& office, const QString& device, double scale, unsigned seed)
{
    // A reader whose killer has gone goes too.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    FastClock clock(scale);
    Clock::install(&clock);
    SettingsFile config;
    config.home = dir;
    config.backofficeAddress = office;
    config.probeUrl = QStringLiteral("http://") + office + QStringLiteral("/");
    config.gpioLibrary = sim::SimGame::path();
    config.kioskDevice = device;
    config.debug = qEnvironmentVariableIsSet("PELLINDROW_FAULTRUN_READER_LOG");
    QDir(dir).mkpath(QStringLiteral("Pellindrow"));
    Settings app(config);
    app.WebAddress = office;
    // With PELLINDROW_FAULTRUN_READER_LOG the readers write their diagnostic lines, to
    // follow one payout through a kill.
    app.Debug = qEnvironmentVariableIsSet("PELLINDROW_FAULTRUN_READER_LOG");
    app.GameClass = QStringLiteral("5");
    app.SwipeToCollect = true;
    app.EachTicketWorth = 1;
    app.Device_Id = QStringLiteral("11");
    SystemCommands commands(app);
    BackOffice backOffice(app);
    Shared* shared = mapShared(dir + QStringLiteral("/shared"));
    NullView view(shared);
    MainScreen screen(app, backOffice, commands, view);
    if (shared)
        std::atomic_ref<char>(shared->phase).store(Starting);
    screen.Open();

    std::mt19937 rng(seed);
    bool swipeDue = false;
    QTimer watch;
    QElapsedTimer sinceStart;
    sinceStart.start();
    // Every millisecond: the phase for the killer, and the winner's collect swipe a
    // random moment after the collect screen came up.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const bool collecting = app.Showing_SwipeToCollect;
        if (shared) {
            // The machine has been enabled once (the first enable tick is a second away).
            const bool started = sinceStart.elapsed() > 1500 / scale;
            static const char kPhaseOf[] = {OutOfOrder, Held, Transfer, CollectWaits, Counting, Idle};
            const char phase = started ? kPhaseOf[static_cast<int>(test::kioskStep(app, screen))] : Starting;
            std::atomic_ref<char>(shared->phase).store(phase);
        }
        if (collecting && !swipeDue) {
            swipeDue = true;
            QTimer::singleShot(static_cast<int>(rng() % 20), &screen, [&] {
                swipeDue = false;
                if (!app.Showing_SwipeToCollect)
                    return;
                view.card = QStringLiteral("2000002");
                screen.EnterPressedButton_Action();
            });
        }
    });
    watch.start(1);
    return QCoreApplication::exec();
}

// ---------------------------------------------------------------- the killer (parent)

// The back office, as a hostile network and a busy server make it: it applies each
// record id once (an id it has seen gets its first answer and credits nothing more),
// and for a new record it may refuse it, answer 503 (nothing recorded), answer 500
// before or after committing it, or commit it and answer after the reader has given
// up. It credits by card, and checks every credit against the points the machine has
// seen won so far.
class KioskBackOffice {
public:
    KioskBackOffice(sim::KioskMachine& machine, unsigned seed) : machine_(machine), rng_(seed)
    {
        server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        serving_ = std::make_unique<test::ServingThread>(server_);
    }
    ~KioskBackOffice() { serving_->stop(); }
    QString address() const { return serving_->address(); }
    // Faults off: the end of the run, when everything is paid out.
    void setQuiet(bool on) { quiet_ = on; }

    struct Totals {
        long credited = 0;
        long doubled = 0;  // credited beyond the points won at that moment
        int records = 0, repeats = 0, refused = 0, unavailable = 0, errorsBefore = 0, errorsAfter = 0, late = 0;
    };
    Totals totals() const
    {
        std::lock_guard lock(mutex_);
        return totals_;
    }

private:
    enum class Fault { None, Refuse, Unavailable, ErrorBefore, ErrorAfter, Late };

    void handle(const httplib::Request& req, httplib::Response& res)
    {
        res.set_header("Pellindrow-Idempotent", "1");
        const std::string script = req.path.substr(req.path.rfind('/') + 1);
        if (script == "qel_getbalanceanddisableeticket.php") {
            res.set_content("<balance>5.00</balance><disableeticket>0</disableeticket><livecard>1</livecard>",
                            "text/html");
            return;
        }
        if (script == "device_api.php") {
            res.set_content("<freeplay>0</freeplay><outoforder>0</outoforder>", "text/html");
            return;
        }
        if (script != "qel_eticketwin_confirmed.php") {
            res.set_content("", "text/html");
            return;
        }
        const std::string id = req.get_header_value("Pellindrow-Record-Id");
        std::string answer;
        bool late = false;
        {
            std::lock_guard lock(mutex_);
            ++totals_.records;
            const auto seen = answers_.find(id);
            if (!id.empty() && seen != answers_.end()) {
                ++totals_.repeats;
                res.set_content(seen->second, "text/html");
                return;
            }
            const Fault fault = quiet_ ? Fault::None : draw();
            if (fault == Fault::Unavailable || fault == Fault::ErrorBefore) {
                ++(fault == Fault::Unavailable ? totals_.unavailable : totals_.errorsBefore);
                res.status = fault == Fault::Unavailable ? 503 : 500;
                return;
            }
            if (fault == Fault::Refuse) {
                ++totals_.refused;
                answer = "<status>0</status>";
            } else {
                answer = "<status>1</status>";
                totals_.credited += std::atol(req.get_param_value("etickets").c_str());
                const long won = machine_.counters().pointsWon;
                totals_.doubled = std::max(totals_.doubled, totals_.credited - won);
            }
            if (!id.empty())
                answers_[id] = answer;
            if (fault == Fault::ErrorAfter) {
                ++totals_.errorsAfter;
                res.status = 500;
                return;
            }
            late = fault == Fault::Late;
            totals_.late += late;
        }
        // Past the reader's 3 s: committed, and the reader hears nothing in time.
        if (late)
            std::this_thread::sleep_for(std::chrono::milliseconds(3300));
        res.set_content(answer, "text/html");
    }
    Fault draw()
    {
        const int d = std::uniform_int_distribution<>(0, 99)(rng_);
        return d < 5 ? Fault::Refuse : d < 10 ? Fault::Unavailable : d < 12 ? Fault::ErrorBefore
             : d < 14 ? Fault::ErrorAfter : d < 15 ? Fault::Late : Fault::None;
    }

    sim::KioskMachine& machine_;
    httplib::Server server_;
    std::unique_ptr<test::ServingThread> serving_;
    mutable std::mutex mutex_;  // guards totals_, answers_, rng_
    Totals totals_;
    std::map<std::string, std::string> answers_;
    std::mt19937 rng_;
    std::atomic<bool> quiet_{false};
};

int runKiller(int sessions, unsigned seed, int killMeanMs, double scale, const QString& under)
{
    QTemporaryDir work(under + QStringLiteral("/pellindrow-kiosk-faultrun-XXXXXX"));
    const QString dir = work.path();
    SimKiosk kiosk(dir + QStringLiteral("/ttyKIOSK"));
    Shared* shared = mapShared(dir + QStringLiteral("/shared"));
    if (!kiosk.ok() || !shared) {
        std::fprintf(stderr, "cannot make the simulated kiosk or the shared file\n");
        return 2;
    }
    sim::KioskMachine& machine = kiosk.machine();
    KioskBackOffice office(machine, seed + 1);
    auto phase = [shared] { return std::atomic_ref<char>(shared->phase).load(); };
    auto resetsAsked = [shared] { return std::atomic_ref<int32_t>(shared->resetsAsked).load(); };

    std::mt19937 rng(seed);
    std::exponential_distribution<double> killGap(1.0 / std::max(1, killMeanMs));
    Clock& clock = Clock::instance();
    std::map<char, int> killsIn;
    int starts = 0, unexpectedEnds = 0, faults = 0, settleWins = 0, stuck = 0;
    std::unique_ptr<QProcess> reader;
    const bool verbose = qEnvironmentVariableIsSet("PELLINDROW_FAULTRUN_VERBOSE");

    auto start = [&] {
        reader = std::make_unique<QProcess>();
        // The readers' diagnostic lines only when asked for.
        if (qEnvironmentVariableIsSet("PELLINDROW_FAULTRUN_READER_LOG"))
            reader->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        else
            reader->setStandardErrorFile(QProcess::nullDevice());
        reader->start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--reader"), dir, office.address(), kiosk.devicePath(), QString::number(scale),
                       QString::number(rng())});
        reader->waitForStarted(-1);
        ++starts;
    };
    auto kill = [&] {
        killsIn[phase()]++;
        if (verbose)
            std::fprintf(stderr, "kill in phase %c\n", phase());
        ::kill(static_cast<pid_t>(reader->processId()), SIGKILL);
        reader->waitForFinished(-1);
        reader.reset();
        std::atomic_ref<char>(shared->phase).store(Starting);
    };
    test::KioskStaff staff;
    auto step = [&] {
        clock.sleepMs(1);
        QCoreApplication::processEvents();  // notices a reader that ended
        if (reader->state() != QProcess::Running) {
            ++unexpectedEnds;
            start();
        }
        staff.answer(resetsAsked(), machine);
    };
    auto settledOut = [&] {
        return machine.points() == 0 && machine.enabled() && phase() == Idle;
    };

    QElapsedTimer elapsed;
    elapsed.start();
    qint64 nextKill = -1;
    start();
    for (int s = 0; s < sessions; ++s) {
        // A new game only on an empty, enabled machine: points staff wipe then are
        // always points the reader said it had credited.
        const qint64 readyBy = elapsed.elapsed() + 10000;
        while (!settledOut() && elapsed.elapsed() < readyBy)
            step();
        if (!settledOut()) {
            ++stuck;
            continue;
        }
        // A game takes its time (6 to 15 s on the reader's clock) before it pays: the
        // reader's first poll after a transfer sees the machine empty first.
        const qint64 gameEnds = elapsed.elapsed() + static_cast<qint64>(
            std::uniform_int_distribution<>(6000, 15000)(rng) / scale);
        while (elapsed.elapsed() < gameEnds)
            step();
        const int points = std::uniform_int_distribution<>(1, 50)(rng);
        machine.play(points);
        // A machine fault now and then, starting at a random moment, for a while.
        test::KioskSessionFaults machineFaults(kiosk, rng, elapsed.elapsed());
        faults += machineFaults.faulted() ? 1 : 0;
        // Now and then a kill aimed between the record and the clear.
        bool killWhenHeld = std::uniform_int_distribution<>(0, 3)(rng) == 0;
        const qint64 deadline = elapsed.elapsed() + 8000;
        while (elapsed.elapsed() < deadline) {
            const qint64 now = elapsed.elapsed();
            machineFaults.step(now, phase() == Held, phase() == Transfer);
            if (killWhenHeld && phase() == Held) {
                killWhenHeld = false;
                nextKill = now + std::uniform_int_distribution<>(0, 3)(rng);
            }
            if (nextKill < 0 && phase() != Starting)
                nextKill = now + static_cast<qint64>(killGap(rng));
            if (nextKill >= 0 && now >= nextKill) {
                kill();
                start();
                nextKill = -1;
            }
            step();
            if (machineFaults.over() && settledOut())
                break;
        }
        machineFaults.end();
        settleWins += machineFaults.settleWon() ? 1 : 0;
        if (verbose)
            std::fprintf(stderr, "session %d at %.1f s: machine %d, phase %c\n", s, elapsed.elapsed() / 1000.0,
                         machine.points(), phase());
    }
    // The end: no faults, no kills; the last reader pays out what is left.
    office.setQuiet(true);
    const qint64 settleBy = elapsed.elapsed() + 30000;
    qint64 quietSince = -1;
    while (elapsed.elapsed() < settleBy) {
        step();
        if (!settledOut()) {
            quietSince = -1;
            continue;
        }
        if (quietSince < 0)
            quietSince = elapsed.elapsed();
        if (elapsed.elapsed() - quietSince > 500)
            break;
    }
    reader->kill();
    reader->waitForFinished(-1);

    // What the journal says is left, for a person (rows waiting for an answer or a
    // technician): reported, not used for the sums.
    QList<Movement> attention;
    JournalTotals journal;
    Outbox::listMovements(dir + QStringLiteral("/Pellindrow/outbox"), attention, journal, nullptr);
    int kioskRowsForStaff = 0;
    for (const Movement& m : attention)
        kioskRowsForStaff += m.kind == movement::Kiosk;

    const auto c = machine.counters();
    const auto o = office.totals();
    const long leftMachine = c.pointsCleared + c.pointsWiped;
    const long doubled = std::max(o.doubled, o.credited - leftMachine);
    const long lost = std::max(0L, leftMachine - o.credited);
    std::printf("kiosk fault run: seed %u, %d sessions, %d reader starts, mean %d ms between kills, clock x%.0f, %.1f s\n",
                seed, sessions, starts, killMeanMs, scale, elapsed.elapsed() / 1000.0);
    std::printf("  kills by phase: starting %d, idle %d, counting %d, collect screen %d, transfer %d, "
                "recorded not cleared %d, out of order %d\n",
                killsIn[Starting], killsIn[Idle], killsIn[Counting], killsIn[CollectWaits], killsIn[Transfer],
                killsIn[Held], killsIn[OutOfOrder]);
    std::printf("  machine faults %d, wins in the settle %d, staff resets %d, sessions that found the reader busy %d\n",
                faults, settleWins, staff.resets, stuck);
    std::printf("  back office: %d records (%d repeats of an id), refused %d, 503 %d, 500 before commit %d, "
                "500 after commit %d, answered late %d\n",
                o.records, o.repeats, o.refused, o.unavailable, o.errorsBefore, o.errorsAfter, o.late);
    std::printf("  points won %ld; cleared by the machine %ld, reset by staff %ld, still on the machine %d\n",
                c.pointsWon, c.pointsCleared, c.pointsWiped, machine.points());
    std::printf("  points credited %ld; double credits (points) %ld; cleared or reset without credit %ld\n",
                o.credited, doubled, lost);
    std::printf("  journal (rows still kept; settled ones beyond the newest 1000 are pruned): kiosk points cleared %lld, "
                "credited %lld, waiting %lld; kiosk rows for staff %d\n",
                static_cast<long long>(journal.kioskPointsCleared), static_cast<long long>(journal.kioskPointsCredited),
                static_cast<long long>(journal.kioskPointsWaiting), kioskRowsForStaff);
    std::printf("  readers that ended by themselves: %d\n", unexpectedEnds);
    return (doubled > 0 || lost > 0 || o.credited != leftMachine || unexpectedEnds > 0) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication qapp(argc, argv);
    const QStringList args = qapp.arguments();
    if (args.size() == 7 && args[1] == QLatin1String("--reader"))
        return runReader(args[2], args[3], args[4], args[5].toDouble(), args[6].toUInt());
    int sessions = 1000;
    unsigned seed = 1;
    int killMeanMs = 1500;
    double scale = 60;
    QString under = QDir::tempPath();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--sessions"))
            sessions = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--seed"))
            seed = args[i + 1].toUInt();
        else if (args[i] == QLatin1String("--kill-mean-ms"))
            killMeanMs = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--scale"))
            scale = args[i + 1].toDouble();
        else if (args[i] == QLatin1String("--dir"))
            under = args[i + 1];
    }
    return runKiller(sessions, seed, killMeanMs, scale, under);
}
