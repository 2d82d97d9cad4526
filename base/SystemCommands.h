#pragma once
// The shell and sudo commands the reader runs: the network report, the network reset
// and its bounded retries, reboot, the check program and the LED clean-up at start.
// Every path placed in a command line comes from the settings and is quoted as one
// shell word when it needs to be.
//
// Main thread.

#include <QObject>
#include <QString>

namespace pellindrow {

class Settings;

// A QObject only so a deferred step dies with it.
class SystemCommands : public QObject {
    Q_OBJECT
public:
    explicit SystemCommands(Settings& settings);

    // Runs one command line through the system shell and waits for it; its output is
    // not looked at, the exit status is returned for tests (-1: did not run or crashed).
    static int RunShell(const QString& commandLine);

    // At most three resets per run: the report, the network down, and 10 s later up.
    void ResetNetwork();
    // The seven-line network report appended to Netstat.txt under home.
    void SudoNetworkLog();
    void SudoNetworkDown();
    void SudoNetworkUp();
    void SudoReboot();
    // The technician's check program, started detached.
    void CheckandReset();
    // LED leftovers of an earlier run: the reader's own effect scripts still running,
    // and the autostart entry of an older LED set-up (removed, then a reboot).
    void KillPythonAPA102Scripts();
    void SudoRemove();

private:
    Settings& settings_;
};

}  // namespace pellindrow
