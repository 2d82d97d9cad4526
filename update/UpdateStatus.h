#pragma once
// What the program learns at its very start about an update: the restore of an
// interrupted install, and the installer's "--update-success VERSION" or
// "--update-fail" arguments. Widget-free; main() calls BeforeStart first of all.

#include <QString>

#include <functional>

namespace pellindrow::Updater {

// Restores a leftover backup of an interrupted install next to the running program
// (starting the restored program in place of this one when program files were put
// back), then takes the update arguments out of argc/argv and writes a line for each
// on standard error. Call before anything else in main().
void BeforeStart(int& argc, char** argv);

// Writes the lines BeforeStart gathered to the diagnostic log.
void ReportStartup(const std::function<void(const QString&)>& debugMsg);

// "updated from VERSION", "update failed, old version restored", or empty; stays the
// same until the next start.
QString StartupStatusText();

}  // namespace pellindrow::Updater
