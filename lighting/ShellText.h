#pragma once
// Building shell command lines from paths. The home folder is a setting, so any path
// may hold spaces, quotes or regular-expression characters.

#include <QString>

namespace pellindrow::lighting {

// `text` as one shell word: in single quotes, each ' written as '\''.
inline QString shellQuote(const QString& text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// A pkill -f pattern (an extended regular expression) that matches `text` literally.
// Because every '.' is escaped, the pattern does not match the command lines of the
// shell and sudo that carry it (they hold "\." where a match needs "."), so the
// kill never ends its own callers.
inline QString literalProcessPattern(const QString& text)
{
    static const QString special = QStringLiteral("\\^$.|?*+()[]{}");
    QString pattern;
    pattern.reserve(text.size() * 2);
    for (QChar c : text) {
        if (special.contains(c))
            pattern += QLatin1Char('\\');
        pattern += c;
    }
    return pattern;
}

}  // namespace pellindrow::lighting
