#include "base/DiagnosticLog.h"

namespace pellindrow {

QString DiagnosticLog::shown() const
{
    return QString(text_).replace(QLatin1Char('\r'), QLatin1Char('\n'));
}

void DiagnosticLog::append(const QString& message)
{
    text_ += QLatin1Char('\r');
    text_ += message;
    ++lines_;
    emit appended(QString(message).replace(QLatin1Char('\r'), QLatin1Char('\n')));
    // Trim in batches so the cost per message stays constant on average.
    if (lines_ > maxLines_ + maxLines_ / 10)
        trim();
}

void DiagnosticLog::trim()
{
    qsizetype cut = 0;
    int drop = lines_ - maxLines_;
    // Drop whole messages from the front: each begins at a carriage return.
    while (drop > 0) {
        const qsizetype next = text_.indexOf(QLatin1Char('\r'), cut + 1);
        if (next < 0)
            break;
        cut = next;
        --drop;
        --lines_;
    }
    text_.remove(0, cut);
}

void DiagnosticLog::clear()
{
    text_ = QStringLiteral(" ");
    lines_ = 0;
    emit replaced(QStringLiteral(" "));
}

}  // namespace pellindrow
