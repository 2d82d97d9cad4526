// The reader's own time from the Return that ends a card read to the ThankYou screen
// painted, against a loopback back office that answers at once. The play makes three
// requests (balance, charge, new balance); the time the reader spends in their
// transfers is taken off, which leaves the reader's own share, and the syncs the reader
// makes to its store between the two are counted. The transfers are timed where the
// reader makes them (this program stands in for libcurl's curl_easy_perform and hands
// each call on), so a round trip that happens to be slow in one play is not counted
// as the reader's own time. The same three requests made alone right before each play
// are printed too, as a check on that figure.
//
//   bench_card_to_thankyou [plays (default 200)]
//
// The plays run twice, each in a child process with a stand-in for a board's SD card
// preloaded (libpellindrow_slowsync.so): once on the disk as it is here, once with
// 15 ms added to every fsync and fdatasync, as an SD card takes; both are printed side
// by side with their targets (the reader's own p99 at most 2 ms here and 40 ms with
// the stand-in, at most two syncs in any play) and the machine's load average at the
// start and end of each run, as other programs' work shows in the tails.

#include "bench/Figures.h"
#include "app/App.h"
#include "game_io/PulseEngine.h"
#include "simulators/game/SimGame.h"
#include "screens/MainWindow.h"
#include "tests/support/FixtureServer.h"

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <dlfcn.h>

using namespace pellindrow;
using Steady = std::chrono::steady_clock;

namespace {

double ms(Steady::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// The time the main thread has spent in transfers so far. A play's three requests all
// go from it, one after another, while the customer waits.
Steady::duration mainThreadTransfers{};
std::thread::id mainThread;

}  // namespace

extern "C" CURLcode curl_easy_perform(CURL* handle)
{
    using Perform = CURLcode (*)(CURL*);
    static const auto real = reinterpret_cast<Perform>(dlsym(RTLD_NEXT, "curl_easy_perform"));
    if (std::this_thread::get_id() != mainThread)
        return real(handle);
    const auto start = Steady::now();
    const CURLcode code = real(handle);
    mainThreadTransfers += Steady::now() - start;
    return code;
}

namespace {

using bench::Figures;
using bench::figures;

// The syncs so far, when the stand-in is preloaded; -1 otherwise.
long syncsSoFar()
{
    using Count = long (*)();
    static const auto count = reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, "pellindrow_slow_sync_count"));
    return count ? count() : -1;
}

// The time callers have waited for their syncs so far (ms), when the stand-in is
// preloaded; -1 otherwise.
double syncWaitSoFar()
{
    using Wait = long (*)();
    static const auto wait = reinterpret_cast<Wait>(dlsym(RTLD_DEFAULT, "pellindrow_sync_wait_ns"));
    return wait ? wait() / 1e6 : -1;
}

// The machine's load average over the last minute.
double loadNow()
{
    double load[1] = {-1};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

struct Target {
    double ownP99Ms;
    int syncsPerPlay;
};

struct Run {
    QString name;
    Target target;
    Figures total, requests, transfers, own, ownBesideAlone, syncWait, ownLessSyncs, syncs;
    int playsOverSyncs = 0;  // plays with more syncs than the target
    double loadStart = -1, loadEnd = -1;
    bool ok = false;
};

// Runs the plays in a child with the stand-in preloaded and reads its figures back.
Run runChild(const QString& name, int plays, int slowMs, Target target)
{
    Run run;
    run.name = name;
    run.target = target;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(PELLINDROW_SLOWSYNC_LIBRARY));
    env.insert(QStringLiteral("PELLINDROW_SLOW_SYNC_MS"), QString::number(slowMs));
    env.insert(QStringLiteral("PELLINDROW_BENCH_CHILD"), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    run.loadStart = loadNow();
    child.start(QCoreApplication::applicationFilePath(), {QString::number(plays), QString::number(target.syncsPerPlay)});
    const bool finished = child.waitForFinished(-1) && child.exitCode() == 0;
    run.loadEnd = loadNow();
    if (!finished)
        return run;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() != 26 || f[0] != "RESULT")
            continue;
        auto at = [&](int i) {
            Figures figure;
            figure.p50 = f[i].toDouble();
            figure.p99 = f[i + 1].toDouble();
            figure.max = f[i + 2].toDouble();
            return figure;
        };
        run.total = at(1);
        run.requests = at(4);
        run.transfers = at(7);
        run.own = at(10);
        run.ownBesideAlone = at(13);
        run.syncWait = at(16);
        run.ownLessSyncs = at(19);
        run.syncs = at(22);
        run.playsOverSyncs = f[25].toInt();
        run.ok = true;
    }
    return run;
}

void sendKey(QWidget* to, int key, const QString& text)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(to, &press);
    QApplication::sendEvent(to, &release);
}

}  // namespace

int main(int argc, char** argv)
{
    mainThread = std::this_thread::get_id();
    const int plays = argc > 1 ? std::atoi(argv[1]) : 200;
    const int syncsPerPlay = argc > 2 ? std::atoi(argv[2]) : 2;
    if (qEnvironmentVariableIsEmpty("PELLINDROW_BENCH_CHILD")) {
        QCoreApplication parent(argc, argv);
        const Run runs[] = {runChild(QStringLiteral("this disk"), plays, 0, {2.0, 2}),
                            runChild(QStringLiteral("+15 ms a sync (SD card)"), plays, 15, {40.0, 2})};
        std::printf("Return -> ThankYou painted, %d plays, loopback back office answering at once\n", plays);
        std::printf("%-44s %36s %36s\n", "", qPrintable(runs[0].name), qPrintable(runs[1].name));
        auto row = [&](const char* what, Figures Run::*figure, const char* unit) {
            std::printf("%-44s", what);
            for (const Run& r : runs) {
                if (!r.ok) {
                    std::printf(" %36s", "failed");
                    continue;
                }
                const Figures& f = r.*figure;
                std::printf("  p50 %6.2f p99 %6.2f max %6.2f %-2s", f.p50, f.p99, f.max, unit);
            }
            std::printf("\n");
        };
        row("total", &Run::total, "ms");
        row("the play's three transfers", &Run::transfers, "ms");
        row("reader's own (each play minus its transfers)", &Run::own, "ms");
        row("the three requests made alone", &Run::requests, "ms");
        row("  each play minus the requests made alone", &Run::ownBesideAlone, "ms");
        row("  of the reader's own: waiting for its syncs", &Run::syncWait, "ms");
        row("  of the reader's own: the rest", &Run::ownLessSyncs, "ms");
        row("syncs between Return and ThankYou", &Run::syncs, "");
        std::printf("%-44s", "  plays with more than two syncs");
        for (const Run& r : runs)
            std::printf(" %36d", r.ok ? r.playsOverSyncs : -1);
        std::printf("\n%-44s", "load average (1 min), start -> end");
        for (const Run& r : runs)
            std::printf(" %28.2f -> %5.2f", r.loadStart, r.loadEnd);
        std::printf("\n%-44s", "target: reader's own p99");
        bool met = true;
        for (const Run& r : runs) {
            const bool ok = r.ok && r.own.p99 <= r.target.ownP99Ms;
            met = met && ok;
            std::printf(" %27s%3.0f ms %s", "<=", r.target.ownP99Ms, ok ? "met" : "MISSED");
        }
        std::printf("\n%-44s", "target: syncs in any play");
        for (const Run& r : runs) {
            const bool ok = r.ok && r.syncs.max <= r.target.syncsPerPlay;
            met = met && ok;
            std::printf(" %30s%2d %s", "<=", r.target.syncsPerPlay, ok ? "met" : "MISSED");
        }
        std::printf("\n");
        if (!met)
            std::printf("a target is missed\n");
        return runs[0].ok && runs[1].ok ? 0 : 1;
    }

    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication qapp(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    test::FixtureServer office;
    // As the reference back office: a play is then one commit before it is sent.
    office.setIdempotent(true);
    office.setReply("qel_getbalanceanddisableeticket.php",
                    "<balance>25.00</balance><disableeticket>0</disableeticket><livecard>1</livecard>");
    office.setReply("qel_getbalance.php", "<balance>24.00</balance>");

    QTemporaryDir home;
    SettingsFile config;
    config.home = home.path();
    config.backofficeAddress = office.address();
    config.gpioLibrary = sim::SimGame::path();
    // The technician's log is off on a reader in service (its copy to standard error
    // would time the terminal).
    config.debug = false;
    QDir(home.path()).mkpath(QStringLiteral("Pellindrow"));
    App app(config);
    app.CoinPulse = QStringLiteral("0");  // the coin-up is deferred and not part of this path
    MainWindow* w = app.ShowMainWindow();

    // The play ends when the ThankYou screen is painted, which may come before the
    // Return's handler has returned: the figures are taken at that moment.
    struct Painted {
        bool done = false;
        Steady::time_point at;
        Steady::duration transfers{};
        long syncs = 0;
        double syncWait = 0;
    } painted;
    QObject::connect(w->MainCanvas, &ScreenCanvas::painted, [&] {
        if (!app.Showing_ThankYou || painted.done)
            return;
        painted = {true, Steady::now(), mainThreadTransfers, syncsSoFar(), syncWaitSoFar()};
    });

    // Each play is paired with the same three requests made alone, right before it,
    // so both see the same machine: a check on the transfers timed inside the play.
    std::vector<double> totalMs, requestMs, transferMs, ownMs, ownBesideAloneMs, syncWaitMs, ownLessSyncsMs,
        syncCounts;
    int playsOverSyncs = 0;
    const QString card = QStringLiteral("1234567");
    for (int i = 0; i < plays + 10; ++i) {
        w->Show_Main();
        QCoreApplication::processEvents();

        const auto r0 = Steady::now();
        app.Send(app.Address(QStringLiteral("qel_getbalanceanddisableeticket.php?bcode="), card), 3);
        app.Send(app.Address(QStringLiteral("qel_addtrans.php?bcode="), card,
                             {{QStringLiteral("&device_id="), app.Device_Id},
                              {QStringLiteral("&points="), QStringLiteral("1.00")},
                              {QStringLiteral("&quantity="), QStringLiteral("1")}}),
                 30);
        app.Send(app.Address(QStringLiteral("qel_getbalance.php?bcode="), card), 30);
        const double requests = ms(Steady::now() - r0);

        for (QChar c : QStringLiteral("1234567"))
            sendKey(w->BarcodeTextField, Qt::Key_0 + (c.unicode() - '0'), QString(c));
        painted.done = false;
        const long syncsBefore = syncsSoFar();
        const double syncWaitBefore = syncWaitSoFar();
        const auto transfersBefore = mainThreadTransfers;
        const auto t0 = Steady::now();
        sendKey(w->BarcodeTextField, Qt::Key_Return, QStringLiteral("\r"));
        while (!painted.done)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        const double total = ms(painted.at - t0);
        const double transfers = ms(painted.transfers - transfersBefore);
        const long syncs = painted.syncs - syncsBefore;
        const double syncWait = painted.syncWait - syncWaitBefore;
        // The play's coin-up comes 750 ms after its answer and writes its own row: let it
        // happen before the next play, as a customer's next play always comes later than
        // that, so no play's count holds an earlier play's write.
        const auto settle = Steady::now();
        while (ms(Steady::now() - settle) < 900)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (i < 10)
            continue;  // warm-up
        totalMs.push_back(total);
        requestMs.push_back(requests);
        transferMs.push_back(transfers);
        ownMs.push_back(total - transfers);
        ownBesideAloneMs.push_back(total - requests);
        syncWaitMs.push_back(syncWait);
        ownLessSyncsMs.push_back(total - transfers - syncWait);
        syncCounts.push_back(double(syncs));
        if (syncs > syncsPerPlay)
            ++playsOverSyncs;
    }

    const Figures total = figures(totalMs);
    const Figures requests = figures(requestMs);
    const Figures transfers = figures(transferMs);
    const Figures own = figures(ownMs);
    const Figures ownBesideAlone = figures(ownBesideAloneMs);
    const Figures syncWait = figures(syncWaitMs);
    const Figures ownLessSyncs = figures(ownLessSyncsMs);
    const Figures syncs = figures(syncCounts);
    std::printf("RESULT");
    for (const Figures* f : {&total, &requests, &transfers, &own, &ownBesideAlone, &syncWait, &ownLessSyncs})
        std::printf(" %.3f %.3f %.3f", f->p50, f->p99, f->max);
    std::printf(" %.0f %.0f %.0f %d\n", syncs.p50, syncs.p99, syncs.max, playsOverSyncs);
    app.CloseMainWindow();
    PulseEngine::instance().waitIdle(60000);
    return 0;
}
