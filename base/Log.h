#pragma once
// The diagnostic log as any module writes to it. Every line goes to standard error
// with a time stamp (the system journal keeps it) and to the sink the application
// installs: the main window's log view. Nothing is written when the sink says the
// diagnostic log is off (App.Debug).
//
// Any thread: the copy on standard error is written at once, the sink gets the line on
// the main thread.

#include <QString>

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

// Where lines go besides standard error: the application implements it and installs
// it once; without one every line is written and none is shown.
class LogSink {
public:
    virtual ~LogSink() = default;
    // Whether the diagnostic log is on (App.Debug). Any thread.
    virtual bool debugLogOn() const = 0;
    // Shows one line (the window's log view). Main thread.
    virtual void showLogLine(const QString& message) = 0;
};
// Installs `sink` (nullptr removes it). The sink must outlive its installation.
void installLogSink(LogSink* sink);

}  // namespace pellindrow
