/*
 * Joins a back-office request address from its parts: values are percent-encoded on the way in,
 * while path, script and key texts go in as given.
 */
#include "backoffice/RequestAddress.h"

namespace pellindrow {

QString encodeQueryValue(const QString& value)
{
    // Percent-encoded text is pure ASCII, so the Latin-1 conversion loses nothing.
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
