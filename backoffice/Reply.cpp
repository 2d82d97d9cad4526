/*
 * Cuts one value out of a reply by plain text search, without parsing the XML around it.
 */
#include "backoffice/Reply.h"

#include <QRegularExpression>

namespace pellindrow {

QString GetXMLValue(const QString& tag, const QString& reply)
{
    if (tag.size() < 2)
        return {};
    // The tag's leading "<" is dropped, so "<status>" gives "</status>".
    const QString closing = QStringLiteral("</") + tag.mid(1);
    QString text = reply;
    text.remove(QLatin1Char('\\'));
    const qsizetype a = text.indexOf(tag, 0, Qt::CaseInsensitive);
    const qsizetype b = text.indexOf(closing, 0, Qt::CaseInsensitive);
    if (a < 0 || b < 0)
        return {};
    const qsizetype start = a + tag.size();
    if (b < start)
        return {};
    return text.mid(start, b - start);
}

}  // namespace pellindrow
