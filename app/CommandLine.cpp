/*
 * Decides whether the arguments ask for a windowless command and, if so, runs it to its end. Both
 * entry points parse the raw arguments with a parser of their own and return -1 before they create
 * an application, so the caller can still build its windowed one. Once a command is recognised, a
 * core application is created and the output goes to the standard streams. The settings loader
 * needs only a parsed command line.
 */
#include "app/CommandLine.h"

#include "backoffice/OutboxCommand.h"
#include "base/SystemJournal.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

namespace pellindrow::CommandLine {
namespace {

const QString kConfig = QStringLiteral("config");

}  // namespace

void describe(QCommandLineParser& parser)
{
    parser.setApplicationDescription(QStringLiteral(
        "Pellindrow cashless card reader\n\n"
        "Without a command it runs the reader full screen. Commands:\n"
        "  outbox list                       waiting and unconfirmed back-office records\n"
        "  outbox settle ID delivered|resend settle an unconfirmed record"));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption(QCommandLineOption(kConfig, QStringLiteral("Settings file (INI)."), QStringLiteral("FILE")));
    // Read by the updater before the window opens (see Updater::BeforeStart).
    parser.addOption(QCommandLineOption(QStringLiteral("update-success"),
                                        QStringLiteral("Started by an update from VERSION."), QStringLiteral("VERSION")));
    parser.addOption(QCommandLineOption(QStringLiteral("update-fail"),
                                        QStringLiteral("Started again after a failed update.")));
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("outbox list | outbox settle ID delivered|resend"),
                                 QStringLiteral("[command]"));
}

bool loadSettings(const QCommandLineParser& parser, SettingsFile& settings)
{
    if (!parser.isSet(kConfig))
        return true;
    const QString file = parser.value(kConfig);
    QString error;
    // Checked before loading because load itself never fails: it would fall back on defaults. On
    // failure `settings` is left as the caller passed it.
    if (!SettingsFile::check(file, &error)) {
        std::fprintf(stderr, "pellindrow: %s\n", qPrintable(error));
        return false;
    }
    QStringList warnings;
    settings = SettingsFile::load(file, &warnings);
    // A single bad value does not stop the start: the field keeps its default and the warning is
    // written out.
    for (const QString& w : warnings)
        writeDiagnostic(LogPriority::Warning, w);
    return true;
}

namespace {

// The arguments as the reader takes them; false when they hold an option the window
// system is left to read.
bool parseArguments(int argc, char** argv, QCommandLineParser& parser)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    describe(parser);
    // parse, unlike process, leaves an unknown option to the caller instead of ending the program
    // with an error. It also works before an application object exists, hence the list built from
    // argv.
    return parser.parse(arguments);
}

// No window system: a core application needs no display.
struct Windowless {
    // Qt keeps the reference to argc, so the caller's variable must outlive this object.
    Windowless(int& argc, char** argv) : application(argc, argv)
    {
        QCoreApplication::setApplicationName(QStringLiteral("pellindrow"));
        QCoreApplication::setApplicationVersion(QStringLiteral(PELLINDROW_VERSION));
    }
    QCoreApplication application;
};

}  // namespace

int runOutbox(int argc, char** argv)
{
    QCommandLineParser parser;
    if (!parseArguments(argc, argv, parser))
        return -1;
    const QStringList words = parser.positionalArguments();
    // Options may stand before the command: "--config FILE outbox list" leaves the words "outbox"
    // and "list", and only "list" is passed on.
    if (words.isEmpty() || words.first() != QLatin1String("outbox"))
        return -1;
    Windowless windowless(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    if (!parser.isSet(kConfig)) {
        err << "pellindrow: outbox needs --config FILE\n";
        return 2;
    }
    SettingsFile settings;
    if (!loadSettings(parser, settings))
        return 2;
    return runOutboxCommand(settings, words.mid(1), out, err);
}

int answerHelpOrVersion(int argc, char** argv)
{
    QCommandLineParser parser;
    if (!parseArguments(argc, argv, parser))
        return -1;
    // Help wins when both help and version are given.
    const bool help = parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"));
    if (!help && !parser.isSet(QStringLiteral("version")))
        return -1;
    Windowless windowless(argc, argv);
    QTextStream out(stdout);
    if (help)
        out << parser.helpText();
    else
        out << QCoreApplication::applicationName() << ' ' << QCoreApplication::applicationVersion() << '\n';
    return 0;
}

}  // namespace pellindrow::CommandLine
