#pragma once
// Building shell command lines from paths. The home folder is a setting, so any path
// may hold spaces, quotes or regular-expression characters.

#include <QRegularExpression>
#include <QString>

namespace pellindrow {

// `text` as one shell word: in single quotes, each ' written as '\''.
inline QString shellQuote(const QString& text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// A path as one shell word, left as it is when it holds only plain characters (so the
// reader's usual command lines read exactly as they always have), quoted otherwise.
inline QString shellPath(const QString& path)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9/._+-]+$"));
    return plain.match(path).hasMatch() ? path : shellQuote(path);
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

}  // namespace pellindrow
