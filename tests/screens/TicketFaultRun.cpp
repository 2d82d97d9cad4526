// Fault run of the ticket payout: a reader (a child process running the main window's
// logic on a null view) answers a simulated game's ticket requests and pays them out
// to a loopback back office, while this program kills it with SIGKILL at random
// moments (mid-count, while the payout waits, on the collect screen, mid-request) and
// starts it again. The game lives in a shared file, so it outlives every reader, as a
// real game outlives a reader's crash. At the end the tickets the game paid are
// compared with the e-tickets the back office received.
//
// Usage: pellindrow-ticket-faultrun [--payouts N] [--seed S] [--kill-mean-ms M]
//        [--scale X] [--collect-share P] [--dir FOLDER]
// (FOLDER holds the reader's home; on a RAM disk the syncs cost nothing and more
// payouts fit in the time; the order of the writes is the same.)
// Exit status 0 when no ticket was lost or credited twice.

#include "base/Clock.h"
#include "base/Settings.h"
#include "base/SystemCommands.h"
#include "backoffice/BackOffice.h"
#include "backoffice/Outbox.h"
#include "screens/MainScreen.h"
#include "simulators/game/SimGame.h"
#include "tests/support/FastClock.h"
#include "tests/support/NullScreenView.h"
#include "tests/support/ServingThread.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrlQuery>

#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pellindrow;
using pellindrow::test::FastClock;

namespace {

// ---------------------------------------------------------------- the reader (child)

// What the reader is doing, for the killer to tell where its kills landed.
enum Phase : char { Idle = 'i', Counting = 'c', PayoutWaits = 'p', CollectWaits = 's', Starting = 'o' };

char* mapByte(const QString& file)
{
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, 1) != 0)
        return nullptr;
    void* p = ::mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

int runReader(const QString& dir, const QString& office, bool collect, double scale, unsigned seed)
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
    config.debug = qEnvironmentVariableIsSet("PELLINDROW_FAULTRUN_READER_LOG");
    QDir(dir).mkpath(QStringLiteral("Pellindrow"));
    Settings app(config);
    app.WebAddress = office;
    // With PELLINDROW_FAULTRUN_READER_LOG the readers write their diagnostic lines, to
    // follow one payout through a kill.
    app.Debug = qEnvironmentVariableIsSet("PELLINDROW_FAULTRUN_READER_LOG");
    app.TicketSpeed = QStringLiteral("10");
    app.EachTicketWorth = 1;
    app.SwipeToCollect = collect;
    SystemCommands commands(app);
    BackOffice backOffice(app);
    test::NullScreenView view;
    MainScreen screen(app, backOffice, commands, view);
    char* phase = mapByte(dir + QStringLiteral("/phase"));
    if (phase)
        *phase = Starting;
    screen.Open();
    // A play paid with a card (in collect mode the card is forgotten at once).
    if (!collect)
        screen.ticketPayout().bindTickets(QStringLiteral("1000001"), true);

    std::mt19937 rng(seed);
    bool swipeDue = false;
    QTimer watch;
    QElapsedTimer sinceStart;
    sinceStart.start();
    // Every millisecond: the phase for the killer, and the winner's collect swipe a
    // random moment after the collect screen came up.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const bool collecting = app.Showing_SwipeToCollect;
        if (phase) {
            // The opening's ticket advance (3 s of reader time, then six notches) is over.
            const bool started = sinceStart.elapsed() > 3000 / scale + 6 * 10 + 40;
            *phase = !started                    ? Starting
                     : screen.UITask.isRunning() ? Counting
                     : collecting                ? CollectWaits
                     : app.PayingOutNow          ? PayoutWaits
                                                 : Idle;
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

// The back office: answers every card read with a live card, counts every e-ticket
// record by card.
class CountingBackOffice {
public:
    CountingBackOffice()
    {
        server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string script = req.path.substr(req.path.rfind('/') + 1);
            if (script == "qel_eticketwin.php") {
                std::lock_guard lock(mutex_);
                const qint64 etickets = std::atoll(req.get_param_value("etickets").c_str());
                byCard_[req.get_param_value("bcode")] += etickets;
                ++records_;
                // A record id seen before is the outbox sending one record twice; a
                // duplicate under a new id is the payout handing the tickets over twice.
                const std::string id = req.get_header_value("Pellindrow-Record-Id");
                const bool repeat = !id.empty() && !ids_.insert(id).second;
                if (repeat) {
                    ++repeatedIds_;
                    repeatedTickets_ += etickets;
                }
                if (verbose_)
                    std::fprintf(stderr, "record %s %lld id %s%s\n", req.get_param_value("bcode").c_str(),
                                 static_cast<long long>(etickets), id.c_str(), repeat ? " REPEAT" : "");
                res.set_content("<status>1</status>", "text/html");
            } else if (script == "qel_getbalanceanddisableeticket.php") {
                res.set_content("<balance>5.00</balance><disableeticket>0</disableeticket><livecard>1</livecard>",
                                "text/html");
            } else {
                res.set_content("", "text/html");
            }
        });
        serving_ = std::make_unique<test::ServingThread>(server_);
    }
    ~CountingBackOffice()
    {
        serving_->stop();
    }
    QString address() const { return serving_->address(); }
    qint64 credited() const
    {
        std::lock_guard lock(mutex_);
        qint64 sum = 0;
        for (const auto& [card, n] : byCard_)
            sum += n;
        return sum;
    }
    qint64 creditedTo(const std::string& card) const
    {
        std::lock_guard lock(mutex_);
        auto it = byCard_.find(card);
        return it == byCard_.end() ? 0 : it->second;
    }
    int records() const
    {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::pair<int, qint64> repeatedIds() const
    {
        std::lock_guard lock(mutex_);
        return {repeatedIds_, repeatedTickets_};
    }
    void setVerbose(bool on) { verbose_ = on; }

private:
    httplib::Server server_;
    std::unique_ptr<test::ServingThread> serving_;
    mutable std::mutex mutex_;  // guards byCard_, records_
    std::map<std::string, qint64> byCard_;
    int records_ = 0;
    std::set<std::string> ids_;
    int repeatedIds_ = 0;
    qint64 repeatedTickets_ = 0;
    std::atomic<bool> verbose_{false};
};

struct Reader {
    QProcess* process = nullptr;
};

int runKiller(int payouts, unsigned seed, int killMeanMs, double scale, double collectShare, const QString& under)
{
    QTemporaryDir work(under + QStringLiteral("/pellindrow-ticket-faultrun-XXXXXX"));
    const QString dir = work.path();
    CountingBackOffice office;
    const QString gameFile = dir + QStringLiteral("/game");
    qputenv("PELLINDROW_SIMGAME_SHARED", QFile::encodeName(gameFile));
    {
        QFile f(gameFile);
        f.open(QIODevice::WriteOnly);
        f.resize(sizeof(simgame_shared));
    }
    char* phase = mapByte(dir + QStringLiteral("/phase"));
    const int fd = ::open(QFile::encodeName(gameFile).constData(), O_RDWR | O_CLOEXEC);
    auto* game = static_cast<simgame_shared*>(
        ::mmap(nullptr, sizeof(simgame_shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::close(fd);
    if (!phase || game == MAP_FAILED) {
        std::fprintf(stderr, "cannot map the shared game\n");
        return 2;
    }
    auto paid = [game] {
        const int slot = std::atomic_ref<int32_t>(game->slot).load(std::memory_order_acquire) & 1;
        return std::atomic_ref<int64_t>(game->snap[slot].paid).load();
    };
    std::atomic_ref<int64_t> ordered(game->ordered);

    std::mt19937 rng(seed);
    std::exponential_distribution<double> killGap(1.0 / std::max(1, killMeanMs));
    Clock& clock = Clock::instance();
    std::map<char, int> killsIn;
    int starts = 0;
    int timeouts = 0;
    std::unique_ptr<QProcess> reader;

    auto start = [&] {
        reader = std::make_unique<QProcess>();
        reader->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const bool collect = std::uniform_real_distribution<double>(0, 1)(rng) < collectShare;
        reader->start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--reader"), dir, office.address(), collect ? "1" : "0",
                       QString::number(scale), QString::number(rng())});
        reader->waitForStarted(-1);
        ++starts;
    };
    const bool verbose = qEnvironmentVariableIsSet("PELLINDROW_FAULTRUN_VERBOSE");
    office.setVerbose(verbose);
    auto kill = [&] {
        killsIn[*phase]++;
        if (verbose)
            std::fprintf(stderr, "kill in phase %c\n", *phase);
        ::kill(static_cast<pid_t>(reader->processId()), SIGKILL);
        reader->waitForFinished(-1);
        reader.reset();
        *phase = Starting;
    };
    auto ready = [&] { return *phase != Starting; };

    QElapsedTimer elapsed;
    elapsed.start();
    qint64 nextKill = -1;
    int unexpectedEnds = 0;
    start();
    for (int p = 0; p < payouts; ++p) {
        // A new game pays only once the reader is up (not in its opening's advance).
        while (!ready()) {
            clock.sleepMs(1);
            QCoreApplication::processEvents();
            if (reader->state() != QProcess::Running) {
                ++unexpectedEnds;
                start();
            }
        }
        if (verbose)
            std::fprintf(stderr, "payout %d at %.3f s: asked %lld paid %lld credited %lld phase %c\n", p,
                         elapsed.elapsed() / 1000.0, static_cast<long long>(ordered.load()),
                         static_cast<long long>(paid()), static_cast<long long>(office.credited()), *phase);
        const int tickets = 1 + static_cast<int>(rng() % 4);
        ordered.fetch_add(tickets);
        const qint64 deadline = elapsed.elapsed() + 8000;
        for (;;) {
            const bool done = paid() == ordered.load() && office.credited() >= paid();
            if (done)
                break;
            if (elapsed.elapsed() > deadline) {
                ++timeouts;
                break;
            }
            if (reader->state() != QProcess::Running) {
                ++unexpectedEnds;
                start();
                nextKill = -1;
            }
            // Kills fall at random moments of the reader's work, counted from the
            // moment it is up (a kill during its start-up tests nothing new).
            if (nextKill < 0 && ready())
                nextKill = elapsed.elapsed() + static_cast<qint64>(killGap(rng));
            if (nextKill >= 0 && elapsed.elapsed() >= nextKill) {
                kill();
                start();
                nextKill = -1;
            }
            clock.sleepMs(1);
            QCoreApplication::processEvents();  // notices a reader that ended
        }
    }
    // Settle: the last reader runs undisturbed until everything is paid out.
    const qint64 settleBy = elapsed.elapsed() + 20000;
    while (elapsed.elapsed() < settleBy && !(paid() == ordered.load() && office.credited() >= paid() && *phase == Idle))
        clock.sleepMs(5);
    clock.sleepMs(300);
    reader->kill();
    reader->waitForFinished(-1);

    // Records the outbox holds as sent with an unknown outcome (a kill mid-request).
    qint64 unconfirmedTickets = 0;
    int unconfirmedRecords = 0;
    {
        OutboxOptions options;
        options.folder = dir + QStringLiteral("/Pellindrow/outbox");
        Outbox outbox(options, [](const QString&, int, const std::atomic<bool>*, const std::function<bool()>&, const HttpHeaders&) {
            HttpReply reply;
            reply.errorCode = 103;  // nothing goes out from here
            reply.neverSent = true;
            return reply;
        });
        outbox.start();
        for (const Outbox::Record& r : outbox.unconfirmedRecords()) {
            ++unconfirmedRecords;
            unconfirmedTickets += QUrlQuery(QUrl(QStringLiteral("http://x/") + r.url).query())
                                      .queryItemValue(QStringLiteral("etickets"))
                                      .toLongLong();
        }
    }

    const qint64 counted = paid();
    const qint64 credited = office.credited();
    const qint64 lost = std::max<qint64>(0, counted - credited);
    const qint64 duplicated = std::max<qint64>(0, credited - counted);
    std::printf("ticket fault run: seed %u, %d payouts, %d reader starts, mean %d ms between kills, clock x%.0f\n",
                seed, payouts, starts, killMeanMs, scale);
    std::printf("  kills by phase: starting %d, idle %d, counting %d, payout waiting %d, collect screen %d\n",
                killsIn[Starting], killsIn[Idle], killsIn[Counting], killsIn[PayoutWaits], killsIn[CollectWaits]);
    std::printf("  tickets asked for %lld, counted (paid by the game) %lld, credited %lld (%d records; "
                "card 1000001: %lld, collected by 2000002: %lld)\n",
                static_cast<long long>(ordered.load()), static_cast<long long>(counted),
                static_cast<long long>(credited), office.records(),
                static_cast<long long>(office.creditedTo("1000001")),
                static_cast<long long>(office.creditedTo("2000002")));
    std::printf("  lost %lld, duplicated %lld; unconfirmed in the outbox: %d records, %lld tickets; "
                "payouts over 8 s: %d; readers that ended by themselves: %d; %.1f s\n",
                static_cast<long long>(lost), static_cast<long long>(duplicated), unconfirmedRecords,
                static_cast<long long>(unconfirmedTickets), timeouts, unexpectedEnds, elapsed.elapsed() / 1000.0);
    const auto [repeats, repeatedTickets] = office.repeatedIds();
    std::printf("  records sent again under the same id: %d (%lld tickets)\n", repeats,
                static_cast<long long>(repeatedTickets));
    // Tickets held as unconfirmed were not lost: they wait for a technician.
    return (lost > unconfirmedTickets || duplicated > 0 || counted != ordered.load() || unexpectedEnds > 0) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication qapp(argc, argv);
    const QStringList args = qapp.arguments();
    if (args.size() == 7 && args[1] == QLatin1String("--reader"))
        return runReader(args[2], args[3], args[4] == QLatin1String("1"), args[5].toDouble(), args[6].toUInt());
    int payouts = 10000;
    unsigned seed = 1;
    int killMeanMs = 400;
    double scale = 50;
    double collectShare = 0.4;
    QString under = QDir::tempPath();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--payouts"))
            payouts = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--seed"))
            seed = args[i + 1].toUInt();
        else if (args[i] == QLatin1String("--kill-mean-ms"))
            killMeanMs = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--scale"))
            scale = args[i + 1].toDouble();
        else if (args[i] == QLatin1String("--collect-share"))
            collectShare = args[i + 1].toDouble();
        else if (args[i] == QLatin1String("--dir"))
            under = args[i + 1];
    }
    return runKiller(payouts, seed, killMeanMs, scale, collectShare, under);
}
