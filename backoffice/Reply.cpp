#include "backoffice/Reply.h"

#include <QRegularExpression>

namespace pellindrow {

QString GetXMLValue(const QString& tag, const QString& reply)
{
    if (tag.size() < 2)
        return {};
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

QString encodeQueryValue(const QString& value)
{
    return QString::fromLatin1(value.toUtf8().toPercentEncoding());
}

QString requestAddress(const QString& webAddress, const QString& webPath, const QString& script,
                       const QString& firstValue, const QueryArgs& more)
{
    // An address given as https://HOST carries its own scheme.
    const bool hasScheme = webAddress.startsWith(QLatin1String("https://"));
    QString url = (hasScheme ? QString() : QStringLiteral("http://")) + webAddress + webPath + script +
                  encodeQueryValue(firstValue);
    for (const auto& [key, value] : more)
        url += key + encodeQueryValue(value);
    return url;
}

}  // namespace pellindrow
