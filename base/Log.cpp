#include "base/Log.h"

#include "base/Clock.h"
#include "base/SystemJournal.h"

#include <QCoreApplication>
#include <QThread>

namespace pellindrow {
namespace {
// Installed and removed on the main thread, while no other thread logs.
LogSink* installed = nullptr;
}  // namespace

void installLogSink(LogSink* sink)
{
    installed = sink;
}

namespace {
void showLine(const QString& message)
{
    if (installed)
        installed->showLogLine(message);
}

void writeLine(const QString& message, LogPriority priority, bool always)
{
    const bool debug = !installed || installed->debugLogOn();
    if (!debug && !always)
        return;
    // A copy for the system journal, one line per message.
    writeDiagnostic(priority, QString(message).replace(QLatin1Char('\r'), QLatin1Char(' ')));
    if (!debug)
        return;
    // The sink (the window's log view) belongs to the main thread; lines from other
    // threads reach it through the main loop.
    auto* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread()) {
        callLater(0, [message] { showLine(message); });
        return;
    }
    showLine(message);
}

}  // namespace

void DebugMsg(const QString& message)
{
    writeLine(message, LogPriority::Info, false);
}

void DebugMsg(const QString& message, LogPriority priority)
{
    writeLine(message, priority, false);
}

void JournalMsg(const QString& message)
{
    writeLine(message, LogPriority::Error, true);
}

void JournalMsg(const QString& message, LogPriority priority)
{
    writeLine(message, priority, true);
}

}  // namespace pellindrow
