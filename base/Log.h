#pragma once
// The diagnostic log as any module writes to it. Every line goes to standard error
// with a time stamp (the system journal keeps it) and to the sink the application
// installs: the main window's log view. Nothing is written when the settings say
// Debug is off.
//
// Any thread: the copy on standard error is written at once, the sink gets the line on
// the main thread.

#include <QString>

#include <functional>

namespace pellindrow {

enum class LogPriority;

// App.DebugMsg. The journal's copy is of priority info.
void DebugMsg(const QString& message);
// The same for a line that reports a fault: the journal's copy carries `priority`.
void DebugMsg(const QString& message, LogPriority priority);

// A line that must reach the system journal even while Debug is off (money or tickets
// at risk, a dead task, a missing GPIO call); the window's log view gets it as any
// other line when Debug is on. The journal's copy is an error unless `priority` says
// otherwise.
void JournalMsg(const QString& message);
void JournalMsg(const QString& message, LogPriority priority);

// Where lines go besides standard error; an empty function removes the sink.
using LogSink = std::function<void(const QString& message)>;
void setLogSink(LogSink sink);

}  // namespace pellindrow
