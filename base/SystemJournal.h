#pragma once
// Diagnostic lines on standard error, with their priority where the system journal
// reads them. Under systemd, standard error is a stream into the journal (named by
// JOURNAL_STREAM), and a line that begins with "<N>" is stored with syslog priority N:
// errors as err, warnings as warning, the running log as info. Elsewhere (a terminal,
// a test) lines are written as they always were, with a time stamp and no prefix.
//
// Any thread: each line is one write.

#include <QByteArray>
#include <QString>

namespace pellindrow {

enum class LogPriority { Error = 3, Warning = 4, Info = 6, Debug = 7 };

// Writes `message` (each of its lines) to `fd`, normally standard error, as
// "pellindrow: message" with the journal's priority prefix when `fd` is the journal
// stream, else with a time stamp.
void writeDiagnostic(LogPriority priority, const QString& message, int fd = 2);

// Whether `fd` is the stream that JOURNAL_STREAM names.
bool isJournalStream(int fd);

// Routes Qt's own messages (qWarning, qCritical, ...) through writeDiagnostic with
// their priority.
void installJournalMessageHandler();

}  // namespace pellindrow
