// The reader: a full-screen card reader for a coin-op game.
//   pellindrow [--config FILE] [--update-success VERSION | --update-fail]
//   pellindrow --config FILE outbox list | outbox settle ID delivered|resend

#include "app/App.h"
#include "base/Journal.h"
#include "base/ServiceNotify.h"
#include "backoffice/OutboxCommand.h"
#include "operator/OperatorMenus.h"
#include "update/UpdateStatus.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>

namespace {

QCommandLineOption configOption()
{
    return QCommandLineOption(QStringLiteral("config"), QStringLiteral("Settings file (INI)."), QStringLiteral("FILE"));
}

// A settings file named but unusable stops the program: starting on the built-in
// defaults would point the game at the wrong back office without a word.
bool loadConfig(const QCommandLineParser& parser, pellindrow::SettingsFile& config)
{
    if (!parser.isSet(QStringLiteral("config")))
        return true;
    const QString file = parser.value(QStringLiteral("config"));
    QString error;
    if (!pellindrow::SettingsFile::check(file, &error)) {
        std::fprintf(stderr, "pellindrow: %s\n", qPrintable(error));
        return false;
    }
    QStringList warnings;
    config = pellindrow::SettingsFile::load(file, &warnings);
    for (const QString& w : warnings)
        pellindrow::writeDiagnostic(pellindrow::LogPriority::Warning, w);
    return true;
}

// "outbox ..." on the command line: a technician's command, no window.
int runCommand(int argc, char** argv, bool& ran)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    parser.addOption(configOption());
    parser.parse(arguments);
    const QStringList words = parser.positionalArguments();
    ran = !words.isEmpty() && words.first() == QLatin1String("outbox");
    if (!ran)
        return 0;
    QCoreApplication application(argc, argv);
    pellindrow::SettingsFile config;
    if (!parser.isSet(configOption())) {
        std::fprintf(stderr, "pellindrow: outbox needs --config FILE\n");
        return 2;
    }
    if (!loadConfig(parser, config))
        return 2;
    QTextStream out(stdout);
    QTextStream err(stderr);
    return pellindrow::runOutboxCommand(config, words.mid(1), out, err);
}

}  // namespace

int main(int argc, char** argv)
{
    pellindrow::installJournalMessageHandler();
    bool command = false;
    const int status = runCommand(argc, argv, command);
    if (command)
        return status;
    if (!pellindrow::Updater::BeforeStart(argc, argv))
        return 3;
    // The attract page's web view shares GL contexts with the windows.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("pellindrow"));
    QApplication::setApplicationVersion(QStringLiteral(PELLINDROW_VERSION));
    // The reader hides and shows its windows as it goes; it must not end because
    // none happens to be visible for a moment.
    QApplication::setQuitOnLastWindowClosed(false);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Pellindrow cashless card reader"));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(configOption());
    parser.process(application);

    pellindrow::SettingsFile config;
    if (!loadConfig(parser, config))
        return 2;

    pellindrow::App app(config);
    pellindrow::Updater::ReportStartup([&app](const QString& line) { app.DebugMsg(line); });
    pellindrow::installOperatorMenus();
    QObject::connect(&application, &QApplication::aboutToQuit, &app, [&app] { app.Close(); });
    // Closing the main window from the keyboard (Escape) ends the program when no other
    // reader window is left, so a technician is not left with an invisible reader still
    // holding the game's lines. Checked a moment later: a restart closes the main window
    // and opens the next one itself.
    QObject::connect(&app, &pellindrow::App::mainWindowClosed, &app, [&app] {
        QTimer::singleShot(0, &app, [] {
            const auto windows = QApplication::topLevelWidgets();
            const bool anyShown = std::any_of(windows.begin(), windows.end(), [](QWidget* w) { return w->isVisible(); });
            if (!anyShown)
                QApplication::quit();
        });
    });
    QTimer::singleShot(0, &app, [&app] { app.Open(); });
    // Under systemd: ready once the start-up has run, then watchdog pings from this loop.
    pellindrow::ServiceWatchdog watchdog;
    QTimer::singleShot(0, &watchdog, [&watchdog] { watchdog.start(); });
    return QApplication::exec();
}
