// The reader: a full-screen card reader for a coin-op game.
//   pellindrow [--config FILE] [--update-success VERSION | --update-fail]
//   pellindrow --config FILE outbox list | outbox settle ID delivered|resend
//   pellindrow --help | --version

#include "app/App.h"
#include "app/CommandLine.h"
#include "base/ServiceNotify.h"
#include "base/StopSignal.h"
#include "base/SystemJournal.h"
#include "update/UpdateStatus.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>

int main(int argc, char** argv)
{
    pellindrow::installJournalMessageHandler();
    // Commands that show no window are answered before anything needs a display.
    int status = pellindrow::CommandLine::runOutbox(argc, argv);
    if (status >= 0)
        return status;
    if (!pellindrow::Updater::BeforeStart(argc, argv))
        return 3;
    status = pellindrow::CommandLine::answerHelpOrVersion(argc, argv);
    if (status >= 0)
        return status;
    // The attract page's web view shares GL contexts with the windows.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("pellindrow"));
    QApplication::setApplicationVersion(QStringLiteral(PELLINDROW_VERSION));
    // The reader hides and shows its windows as it goes; it must not end because
    // none happens to be visible for a moment.
    QApplication::setQuitOnLastWindowClosed(false);

    QCommandLineParser parser;
    pellindrow::CommandLine::describe(parser);
    parser.process(application);

    pellindrow::SettingsFile config;
    if (!pellindrow::CommandLine::loadSettings(parser, config))
        return 2;

    pellindrow::App app(config);
    pellindrow::Updater::ReportStartup([&app](const QString& line) { app.DebugMsg(line); });
    QObject::connect(&application, &QApplication::aboutToQuit, &app, [&app] { app.Close(); });
    // A service stop or Ctrl-C: the coin-up on the line is given whole first.
    pellindrow::StopSignal stop;
    QObject::connect(&stop, &pellindrow::StopSignal::stopRequested, &app, [&app] { app.Stop(); });
    QTimer::singleShot(0, &app, [&app] { app.Open(); });
    // Under systemd: ready once the start-up has run, then watchdog pings from this loop.
    pellindrow::ServiceWatchdog watchdog;
    QTimer::singleShot(0, &watchdog, [&watchdog] { watchdog.start(); });
    return QApplication::exec();
}
