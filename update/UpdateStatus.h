#pragma once
// What the program does about an update at its very start and once it is up: the
// single-instance lock, the restore or roll-back of an install (update/Install.h), the
// installer's "--update-success VERSION" / "--update-fail" arguments, and the
// confirmation that a new version runs. Widget-free; main() calls BeforeStart first of
// all, the application calls ConfirmRunning once its main window is up.

#include <QString>

#include <functional>

namespace pellindrow::Updater {

// How long a reader waits for the one before it (an update's old program still
// releasing the game's lines and the serial port) to end.
inline constexpr int kLockWaitMs = 60000;

// Takes the reader's lock (waiting up to kLockWaitMs for a reader that still runs from
// the same folder), puts back or rolls back an install as the backup next to the
// program says (starting the restored program in place of this one), then takes the
// update arguments out of argc/argv. Lines go to standard error (the journal) at once
// and to the diagnostic log later (ReportStartup). "--update-rollback PROGRAM ARGS..."
// is the installer's request to put the old program back and start it.
// A run that only asks for --version or --help touches nothing. False when the lock
// could not be had: the program must end.
bool BeforeStart(int& argc, char** argv);

// Writes the lines BeforeStart gathered to the diagnostic log.
void ReportStartup(const std::function<void(const QString&)>& debugMsg);

// "updated from VERSION", "update failed, old version restored", or empty; stays the
// same until the next start.
QString StartupStatusText();

// The program is up (its main window shows): records its version as run in
// `highestVersionFile` and, when it runs on trial after an install, removes the old
// program's backup, which ends the install. Any number of calls; main thread.
void ConfirmRunning(const QString& highestVersionFile);

}  // namespace pellindrow::Updater
