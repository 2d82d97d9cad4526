#include "app/Log.h"

#include "app/Settings.h"

#include "app/Clock.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QThread>

#include <cstdio>

namespace pellindrow {
namespace {
LogSink& sink()
{
    static LogSink installed;
    return installed;
}
}  // namespace

void setLogSink(LogSink s)
{
    sink() = std::move(s);
}

namespace {
void writeLine(const QString& message, bool always)
{
    const bool debug = !Settings::exists() || Settings::instance().Debug;
    if (!debug && !always)
        return;
    // A copy for the system journal, one line per message.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    const QByteArray line =
        (stamp + QStringLiteral(" pellindrow: ") + QString(message).replace(QLatin1Char('\r'), QLatin1Char(' ')))
            .toUtf8();
    std::fprintf(stderr, "%s\n", line.constData());
    std::fflush(stderr);
    if (!debug)
        return;
    // The sink (the window's log view) belongs to the main thread; lines from other
    // threads reach it through the main loop.
    auto* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread()) {
        callLater(0, [message] {
            if (sink())
                sink()(message);
        });
        return;
    }
    if (sink())
        sink()(message);
}

}  // namespace

void DebugMsg(const QString& message)
{
    writeLine(message, false);
}

void JournalMsg(const QString& message)
{
    writeLine(message, true);
}

}  // namespace pellindrow
