#pragma once
// The running log a technician reads below the customer screen. Each message is added
// as a carriage return followed by the message, with no time stamp and no trailing
// line end. Only the newest lines are kept, so a reader that runs for months does
// not grow without bound, and adding a line never rewrites the text before it.

#include <QObject>
#include <QString>

namespace pellindrow {

// Main thread.
class DiagnosticLog : public QObject {
    Q_OBJECT
public:
    explicit DiagnosticLog(int maxLines = 5000) : maxLines_(maxLines < 1 ? 1 : maxLines) {}

    // The text as a view shows it (line breaks in place of the stored carriage
    // returns), for a view that starts showing the log now.
    QString shown() const;
    int maxLines() const { return maxLines_; }

    void append(const QString& message);
    // Clear History: the text becomes a single space.
    void clear();

    // The log text in its stored format.
    const QString& text() const { return text_; }
    int lineCount() const { return lines_; }

signals:
    // For a view of the log (the window's text area): a message added, with its line
    // breaks as they should show, or the whole text replaced.
    void appended(const QString& shown);
    void replaced(const QString& shown);

private:
    void trim();

    QString text_;
    int lines_ = 0;  // messages held in text_
    int maxLines_;
};

}  // namespace pellindrow
