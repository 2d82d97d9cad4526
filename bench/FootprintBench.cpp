// The memory a reader holds: proportional set size (PSS) of the reader process and of
// its helper processes (Qt WebEngine's renderer, GPU and zygote processes), with its
// main window and attract page up, idle, and again after a run of plays against a
// loopback back office. The browser engine's switches come from
// QTWEBENGINE_CHROMIUM_FLAGS, so one build compares settings:
//
//   bench_footprint [plays (default 1000)] [idle seconds (default 10)]
//   QTWEBENGINE_CHROMIUM_FLAGS="..." bench_footprint

#include "app/App.h"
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

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include <unistd.h>

using namespace pellindrow;

namespace {

struct Process {
    int pid;
    QString name;
    double pssMb;
};

double pssMb(int pid)
{
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!rollup.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : rollup.readAll().split('\n'))
        if (line.startsWith("Pss:"))
            return line.mid(4).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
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
    std::vector<Process> out{{getpid(), nameOf[getpid()], pssMb(getpid())}};
    for (size_t i = 0; i < out.size(); ++i)
        for (const auto& [pid, parent] : parentOf)
            if (parent == out[i].pid)
                out.push_back({pid, nameOf[pid], pssMb(pid)});
    return out;
}

void report(const char* when)
{
    const std::vector<Process> processes = family();
    double helpers = 0;
    for (size_t i = 1; i < processes.size(); ++i)
        helpers += processes[i].pssMb;
    std::printf("%-22s total %7.1f MB   reader %7.1f MB   helpers %7.1f MB in %zu processes\n", when,
                processes[0].pssMb + helpers, processes[0].pssMb, helpers, processes.size() - 1);
    for (size_t i = 1; i < processes.size(); ++i)
        std::printf("%-22s   %-30s %7.1f MB\n", "", qPrintable(processes[i].name), processes[i].pssMb);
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
    const int plays = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int idleMs = (argc > 2 ? std::atoi(argv[2]) : 10) * 1000;

    test::FixtureServer office;
    office.setReply("qel_getbalanceanddisableeticket.php",
                    "<balance>25.00</balance><disableeticket>0</disableeticket><livecard>1</livecard>");
    office.setReply("qel_getbalance.php", "<balance>24.00</balance>");

    QTemporaryDir home;
    Config config;
    config.home = home.path();
    config.backofficeAddress = office.address();
    config.gpioLibrary = sim::SimGame::path();
    config.debug = false;
    QDir(home.path()).mkpath(QStringLiteral("Pellindrow"));
    App app(config);
    app.CoinPulse = QStringLiteral("0");  // no coin pulses: the plays, not the game, are measured
    MainWindow* w = app.ShowMainWindow();

    bool thankYou = false;
    QObject::connect(w->MainCanvas, &ScreenCanvas::painted, [&] {
        if (app.Showing_ThankYou)
            thankYou = true;
    });

    std::printf("QTWEBENGINE_CHROMIUM_FLAGS=\"%s\"\n", qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").constData());
    runEventsFor(idleMs);
    report("idle");

    for (int i = 0; i < plays; ++i) {
        w->Show_Main();
        QCoreApplication::processEvents();
        for (QChar c : QStringLiteral("1234567"))
            sendKey(w->BarcodeTextField, Qt::Key_0 + (c.unicode() - '0'), QString(c));
        thankYou = false;
        sendKey(w->BarcodeTextField, Qt::Key_Return, QStringLiteral("\r"));
        while (!thankYou)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    w->Show_Main();
    runEventsFor(idleMs);
    const QByteArray after = QByteArray::number(plays) + " plays, then idle";
    report(after.constData());
    app.CloseMainWindow();
    return 0;
}
