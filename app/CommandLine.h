#pragma once
// The reader's command line. The commands that show no window (--help, --version,
// "outbox ...") are answered before any window system is touched, so they work over
// SSH on a board with no display and no QT_QPA_PLATFORM.

#include "base/SettingsFile.h"

#include <QCommandLineParser>

namespace pellindrow::CommandLine {

// The reader's options, the same for the window and for the commands without one.
void describe(QCommandLineParser& parser);

// Each returns the exit status of the command it answered, or -1 when the arguments
// ask for something else (or carry options only the window system knows, such as
// -platform), which main then goes on with.
// "outbox ...": a technician's command on the reader's store.
int runOutbox(int argc, char** argv);
// --help, --version. Main asks after the updater's start-up step, which puts back an
// install cut short and reports the update this start follows (an update's installer
// starts the new program with --update-success).
int answerHelpOrVersion(int argc, char** argv);

// The settings file named with --config, if any, into `settings`. False (after saying
// why on standard error) when it is named but unusable: starting on the built-in
// defaults would point the game at the wrong back office without a word.
bool loadSettings(const QCommandLineParser& parser, SettingsFile& settings);

}  // namespace pellindrow::CommandLine
