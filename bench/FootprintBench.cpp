// The memory a reader holds: proportional set size (PSS) of the reader process and of
// its helper processes (Qt WebEngine's renderer, GPU and zygote processes), with its
// main window and attract page up, idle, and again after a run of plays against a
// loopback back office. The browser engine's switches come from
// QTWEBENGINE_CHROMIUM_FLAGS, so one build compares settings:
//
//   bench_footprint [plays (default 1000)] [idle seconds (default 10)] [--report-every-plays N]
//   QTWEBENGINE_CHROMIUM_FLAGS="..." bench_footprint
//
// The soak: a play every few seconds for as long as a board would run them, the
// figures every few minutes, and at the end the growth per hour (from the first to the
// last figure, and the slope fitted through all of them), measured once from the idle
// figure before the plays and once from the first figure during them:
//
//   bench_footprint --soak-minutes 60 --play-every-ms 3000 [--report-every-minutes 5]
//
// The browser's share alone: the attract page hidden and shown by the screens as a play
// does, without the plays (a show every 500 ms):
//
//   bench_footprint --attract-shows 2000 [--report-every-plays 500]
//
// "heap" is the reader's own malloc heap in use; the rest of the reader's PSS is the
// browser engine's own allocator, code and shared memory. "private" is the memory no
// other process shares (USS). Another program that maps the same libraries (a second
// browser program above all) moves both, library pages turning from private to shared:
// read growth with nothing like it running.

#include "app/App.h"
#include "base/Clock.h"
#include "screens/AttractPage.h"
#include "screens/MainWindow.h"
#include "simulators/game/SimGame.h"
#include "tests/support/FixtureServer.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineView>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include <malloc.h>
#include <unistd.h>

using namespace pellindrow;

namespace {

struct Process {
    int pid;
    QString name;
    double pssMb;
    double ussMb;
};

// PSS and the private part of it (USS) of a process, in MB. PSS shares each library
// page among the processes that map it, so it drops when another program with the same
// libraries starts (another reader, a test): the growth of a process shows in USS.
struct Memory {
    double pss = 0;
    double uss = 0;
};

Memory memoryOf(int pid)
{
    Memory m;
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!rollup.open(QIODevice::ReadOnly))
        return m;
    const auto kb = [](const QByteArray& line) {
        return line.mid(line.indexOf(':') + 1).trimmed().split(' ').value(0).toDouble() / 1024.0;
    };
    for (const QByteArray& line : rollup.readAll().split('\n')) {
        if (line.startsWith("Pss:"))
            m.pss = kb(line);
        else if (line.startsWith("Private_Clean:") || line.startsWith("Private_Dirty:"))
            m.uss += kb(line);
    }
    return m;
}

// This process and every process below it.
std::vector<Process> family()
{
    std::map<int, int> parentOf;
    std::map<int, QString> nameOf;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const int pid = entry.toInt(&isPid);
        if (!isPid)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const qsizetype open = text.indexOf('('), close = text.lastIndexOf(')');
        if (open < 0 || close < 0)
            continue;
        nameOf[pid] = QString::fromUtf8(text.mid(open + 1, close - open - 1));
        nameOf[pid] += QStringLiteral(" (%1)").arg(pid);
        parentOf[pid] = text.mid(close + 2).split(' ').value(1).toInt();
    }
    const Memory own = memoryOf(getpid());
    std::vector<Process> out{{getpid(), nameOf[getpid()], own.pss, own.uss}};
    for (size_t i = 0; i < out.size(); ++i)
        for (const auto& [pid, parent] : parentOf)
            if (parent == out[i].pid) {
                const Memory m = memoryOf(pid);
                out.push_back({pid, nameOf[pid], m.pss, m.uss});
            }
    return out;
}

struct Sample {
    double minutes;
    double reader;
    double helpers;
    double readerUss;
    double helpersUss;
    double total() const { return reader + helpers; }
    double totalUss() const { return readerUss + helpersUss; }
};

Sample report(const char* when, double minutes = 0)
{
    const std::vector<Process> processes = family();
    double helpers = 0, helpersUss = 0;
    for (size_t i = 1; i < processes.size(); ++i) {
        helpers += processes[i].pssMb;
        helpersUss += processes[i].ussMb;
    }
    const double heapMb = static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0);
    std::printf("%-26s total %7.1f MB   reader %7.1f MB (heap %5.1f)   helpers %7.1f MB in %zu processes\n", when,
                processes[0].pssMb + helpers, processes[0].pssMb, heapMb, helpers, processes.size() - 1);
    std::printf("%-26s private %5.1f MB   reader %7.1f MB                helpers %7.1f MB\n", "",
                processes[0].ussMb + helpersUss, processes[0].ussMb, helpersUss);
    for (size_t i = 1; i < processes.size(); ++i)
        std::printf("%-26s   %-30s %7.1f MB (private %5.1f)\n", "", qPrintable(processes[i].name), processes[i].pssMb,
                    processes[i].ussMb);
    std::fflush(stdout);
    return {minutes, processes[0].pssMb, helpers, processes[0].ussMb, helpersUss};
}

// Least-squares slope of `value` over the samples' minutes, per hour.
template <typename Value>
double slopePerHour(const std::vector<Sample>& samples, Value value)
{
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const Sample& s : samples) {
        const double x = s.minutes / 60.0, y = value(s);
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double d = n * sxx - sx * sx;
    return d > 0 ? (n * sxy - sx * sy) / d : 0;
}

void printGrowth(const std::vector<Sample>& samples, const char* span)
{
    if (samples.size() < 2 || samples.back().minutes <= samples.front().minutes)
        return;
    const Sample& a = samples.front();
    const Sample& b = samples.back();
    const double hours = (b.minutes - a.minutes) / 60.0;
    std::printf("%s:\n", span);
    const auto line = [&](const char* what, double total, double reader, double helpers) {
        std::printf("  growth per hour, %-28s total %+6.2f MB   reader %+6.2f MB   helpers %+6.2f MB\n", what, total,
                    reader, helpers);
    };
    line("PSS, first to last figure:", (b.total() - a.total()) / hours, (b.reader - a.reader) / hours,
         (b.helpers - a.helpers) / hours);
    line("PSS, fitted slope:", slopePerHour(samples, [](const Sample& s) { return s.total(); }),
         slopePerHour(samples, [](const Sample& s) { return s.reader; }),
         slopePerHour(samples, [](const Sample& s) { return s.helpers; }));
    line("private, first to last figure:", (b.totalUss() - a.totalUss()) / hours,
         (b.readerUss - a.readerUss) / hours, (b.helpersUss - a.helpersUss) / hours);
    line("private, fitted slope:", slopePerHour(samples, [](const Sample& s) { return s.totalUss(); }),
         slopePerHour(samples, [](const Sample& s) { return s.readerUss; }),
         slopePerHour(samples, [](const Sample& s) { return s.helpersUss; }));
}

void runEventsFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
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
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication qapp(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    int plays = 1000, idleSeconds = 10, reportEveryPlays = 0, attractShows = 0;
    double soakMinutes = 0, reportEveryMinutes = 5;
    int playEveryMs = 3000;
    std::vector<const char*> positional;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (!std::strcmp(argv[i], "--soak-minutes") && hasValue)
            soakMinutes = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--play-every-ms") && hasValue)
            playEveryMs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--report-every-minutes") && hasValue)
            reportEveryMinutes = std::max(0.1, std::atof(argv[++i]));
        else if (!std::strcmp(argv[i], "--attract-shows") && hasValue)
            attractShows = std::max(0, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--report-every-plays") && hasValue)
            reportEveryPlays = std::max(0, std::atoi(argv[++i]));
        else
            positional.push_back(argv[i]);
    }
    if (positional.size() > 0)
        plays = std::atoi(positional[0]);
    if (positional.size() > 1)
        idleSeconds = std::atoi(positional[1]);
    const int idleMs = idleSeconds * 1000;

    test::FixtureServer office;
    office.setReply("qel_getbalanceanddisableeticket.php",
                    "<balance>25.00</balance><disableeticket>0</disableeticket><livecard>1</livecard>");
    office.setReply("qel_getbalance.php", "<balance>24.00</balance>");

    QTemporaryDir home;
    SettingsFile config;
    config.home = home.path();
    config.backofficeAddress = office.address();
    config.gpioLibrary = sim::SimGame::path();
    config.debug = false;
    QDir(home.path()).mkpath(QStringLiteral("Pellindrow"));
    App app(config);
    app.CoinPulse = QStringLiteral("0");  // no coin pulses: the plays, not the game, are measured
    // The attract page a board shows, written as the reader writes it at start-up: its
    // animations keep the browser's renderer busy the whole time, so a blank view would
    // understate both the footprint and its growth.
    UpdateHTMLPrice(app);
    if (!QFile::exists(config.attractPageFile())) {
        std::fprintf(stderr, "bench_footprint: the attract page was not written\n");
        return 1;
    }
    MainWindow* w = app.ShowMainWindow();

    bool thankYou = false;
    QObject::connect(w->MainCanvas, &ScreenCanvas::painted, [&] {
        if (app.Showing_ThankYou)
            thankYou = true;
    });
    // One card swiped and played through to the thank-you screen. A play that has not
    // got there within a minute (a back-office answer lost on a loaded machine) is
    // counted as stuck and the run goes on, so a long soak is not ended by one play.
    long stuck = 0;
    auto play = [&] {
        w->Show_Main();
        QCoreApplication::processEvents();
        for (QChar c : QStringLiteral("1234567"))
            sendKey(w->BarcodeTextField, Qt::Key_0 + (c.unicode() - '0'), QString(c));
        thankYou = false;
        sendKey(w->BarcodeTextField, Qt::Key_Return, QStringLiteral("\r"));
        const qint64 giveUp = Clock::instance().nowMs() + 60'000;
        QTimer wake;  // ends the wait below now and then, to look at the time
        wake.start(500);
        while (!thankYou && Clock::instance().nowMs() < giveUp)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        if (!thankYou)
            ++stuck;
        // The loopback back office lives in this process and keeps every request it
        // is sent; left to grow, it would count as the reader's own growth.
        office.clearRequests();
    };

    std::printf("QTWEBENGINE_CHROMIUM_FLAGS=\"%s\"\n", qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").constData());
    runEventsFor(idleMs);
    std::vector<Sample> samples{report("idle")};

    if (attractShows > 0) {
        for (int i = 0; i < attractShows; ++i) {
            w->Show_ThankYou();
            runEventsFor(250);
            w->Show_Main();
            runEventsFor(250);
            if (reportEveryPlays > 0 && (i + 1) % reportEveryPlays == 0 && i + 1 < attractShows) {
                const QByteArray when = QByteArray::number(i + 1) + " shows";
                report(when.constData());
            }
        }
        runEventsFor(idleMs);
        const QByteArray after = QByteArray::number(attractShows) + " shows, then idle";
        report(after.constData());
    } else if (soakMinutes > 0) {
        std::printf("soak: %.0f minutes, a play every %d ms, figures every %.1f minutes\n", soakMinutes, playEveryMs,
                    reportEveryMinutes);
        Clock& clock = Clock::instance();
        const qint64 start = clock.nowMs();
        const qint64 end = start + static_cast<qint64>(soakMinutes * 60'000);
        const qint64 reportEveryMs = static_cast<qint64>(reportEveryMinutes * 60'000);
        // Figures are taken halfway between two plays, not right after one: a play can
        // renew the attract page's renderer, and a figure taken while the new one
        // starts is neither the old nor the new footprint.
        qint64 nextPlay = start, nextReport = start + reportEveryMs + playEveryMs / 2;
        long played = 0;
        while (clock.nowMs() < end) {
            if (clock.nowMs() >= nextPlay) {
                play();
                ++played;
                nextPlay += playEveryMs;
            }
            if (clock.nowMs() >= nextReport) {
                const double minutes = static_cast<double>(clock.nowMs() - start) / 60'000.0;
                const QByteArray when = QByteArray::number(minutes, 'f', 1) + " min, " +
                                        QByteArray::number(qlonglong(played)) + " plays";
                samples.push_back(report(when.constData(), minutes));
                nextReport += reportEveryMs;
            }
            const qint64 wait = std::min({nextPlay, nextReport, end}) - clock.nowMs();
            if (wait > 0)
                runEventsFor(static_cast<int>(wait));
        }
        w->Show_Main();
        runEventsFor(idleMs);
        const double minutes = static_cast<double>(clock.nowMs() - start) / 60'000.0;
        const QByteArray when = QByteArray::number(qlonglong(played)) + " plays, then idle";
        samples.push_back(report(when.constData(), minutes));
        // The idle figure before the first play is higher than the ones after it (the
        // start-up's allocations are handed back during the first minutes), so growth
        // measured from it looks smaller than it is: the second span starts at the first
        // figure taken during the plays.
        printGrowth(samples, "from the idle figure before the first play");
        printGrowth(std::vector<Sample>(samples.begin() + 1, samples.end()), "from the first figure during the plays");
        std::printf("plays that did not reach the thank-you screen within a minute: %ld\n", stuck);
    } else {
        for (int i = 0; i < plays; ++i) {
            play();
            if (reportEveryPlays > 0 && (i + 1) % reportEveryPlays == 0 && i + 1 < plays) {
                const QByteArray when = QByteArray::number(i + 1) + " plays";
                report(when.constData());
            }
        }
        w->Show_Main();
        runEventsFor(idleMs);
        const QByteArray after = QByteArray::number(plays) + " plays, then idle";
        report(after.constData());
        std::printf("plays that did not reach the thank-you screen within a minute: %ld\n", stuck);
    }
    app.CloseMainWindow();
    return 0;
}
