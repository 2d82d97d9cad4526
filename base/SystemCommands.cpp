/*
 * Runs the reader's maintenance steps as shell lines. RunShell hands one line to /bin/sh and
 * blocks until it ends, so the steps of a report or a reset happen strictly in the order written
 * while the calling thread stands still. The check program is the exception and is started
 * detached. The count that limits network resets lives in the shared settings, not in this object.
 */
#include "base/SystemCommands.h"

#include "base/Clock.h"
#include "base/Settings.h"
#include "base/ShellText.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

namespace pellindrow {

SystemCommands::SystemCommands(Settings& settings) : settings_(settings) {}

int SystemCommands::RunShell(const QString& commandLine)
{
    QProcess shell;
    shell.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    shell.setStandardOutputFile(QProcess::nullDevice());
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), commandLine});
    // -1 means no time limit, here and below, so a command that never ends would hold the caller
    // for good.
    if (!shell.waitForStarted(-1))
        return -1;
    shell.waitForFinished(-1);
    return shell.exitStatus() == QProcess::NormalExit ? shell.exitCode() : -1;
}

void SystemCommands::ResetNetwork()
{
    // Counts 0, 1 and 2 pass; the fourth call finds 3 and does nothing.
    if (settings_.ResetNetworkCount > 2)
        return;
    ++settings_.ResetNetworkCount;
    // The report comes first, while the interface is still up for ifconfig and ping to describe.
    SudoNetworkLog();
    SudoNetworkDown();
    callLater(10000, [this] { SudoNetworkUp(); }, this);
}

void SystemCommands::SudoNetworkLog()
{
    const SettingsFile& config = settings_.file;
    const QString file = shellPath(config.netstatFile());
    // The shell, not sudo, opens the file for `>>`, so the reader's own rights apply to it. `-c 3`
    // makes ping end by itself.
    const QStringList lines = {
        QStringLiteral("sudo echo '------------Begin---------------'  >> ") + file,
        QStringLiteral("sudo echo $(date). >> ") + file,
        QStringLiteral("sudo echo '------------------------------'  >> ") + file,
        QStringLiteral("sudo ifconfig >> ") + file,
        QStringLiteral("sudo ping -c 3 ") + config.pingAddress + QStringLiteral("  >> ") + file,
        QStringLiteral("sudo ping -c 3 ") + config.pingHost + QStringLiteral(" >> ") + file,
        QStringLiteral("sudo echo '------------End---------------'  >> ") + file,
    };
    for (const QString& line : lines)
        RunShell(line);
}

void SystemCommands::SudoNetworkDown()
{
    RunShell(QStringLiteral("sudo dhcpcd -k"));
}

void SystemCommands::SudoNetworkUp()
{
    RunShell(QStringLiteral("sudo dhcpcd"));
}

void SystemCommands::SudoReboot()
{
    RunShell(QStringLiteral("sudo reboot"));
}

void SystemCommands::CheckandReset()
{
    // Run as a program, detached: the reader does not wait for it or look at it.
    QProcess::startDetached(settings_.file.checkAndResetProgram(), {});
}

void SystemCommands::KillPythonAPA102Scripts()
{
    // Only the reader's own effects: the pattern is the installed script's full path
    // matched literally, not a bare word that any process's command line might hold.
    for (const char* script : {"rainbow.py", "yellow.py"}) {
        const QString path =
            QDir::cleanPath(settings_.file.ledScriptDir() + QLatin1Char('/') + QLatin1String(script));
        // The order matters: the inner call prepares the path for pkill's pattern matching, the
        // outer one protects the result from the shell.
        RunShell(QStringLiteral("sudo pkill -f ") + shellQuote(literalProcessPattern(path)));
    }
}

void SystemCommands::SudoRemove()
{
    const QString entry = settings_.file.ledAutostartEntry();
    // Without this test each call would end in a reboot, even with nothing to remove.
    if (!QFileInfo::exists(entry))
        return;
    RunShell(QStringLiteral("sudo rm ") + shellQuote(entry));
    Clock::instance().sleepMs(1000);
    SudoReboot();
}

}  // namespace pellindrow
