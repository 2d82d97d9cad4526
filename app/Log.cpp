#include "app/Log.h"

#include "app/Settings.h"

#include <QDateTime>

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

void DebugMsg(const QString& message)
{
    if (Settings::exists() && !Settings::instance().Debug)
        return;
    // A copy for the system journal, one line per message.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    const QByteArray line =
        (stamp + QStringLiteral(" pellindrow: ") + QString(message).replace(QLatin1Char('\r'), QLatin1Char(' ')))
            .toUtf8();
    std::fprintf(stderr, "%s\n", line.constData());
    std::fflush(stderr);
    if (sink())
        sink()(message);
}

}  // namespace pellindrow
