/*
 * Compares and converts text values without ever reporting an error.
 */
#include "base/TextValues.h"

#include <QRegularExpression>

namespace pellindrow {

bool sameWord(const QString& value, const QString& word)
{
    return value.compare(word, Qt::CaseInsensitive) == 0;
}

double numericValue(const QString& text)
{
    // Anchored at the start with no space allowed, so " 12" gives 0, while "-.5x" gives -0.5 and
    // "1,234" gives 1.
    static const QRegularExpression leading(QStringLiteral("^[+-]?(\\d+\\.?\\d*|\\.\\d+)"));
    const auto match = leading.match(text);
    if (!match.hasMatch())
        return 0.0;
    return match.captured(0).toDouble();
}

}  // namespace pellindrow
