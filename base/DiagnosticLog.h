#pragma once
// The running log a technician reads below the customer screen. Each message is added
// as a carriage return followed by the message, with no time stamp and no trailing
// line end. Only the newest lines are kept, so a reader that runs for months does
// not grow without bound, and adding a line never rewrites the text before it.

#include <QString>

#include <functional>

namespace pellindrow {

class DiagnosticLog {
public:
    explicit DiagnosticLog(int maxLines = 5000) : maxLines_(maxLines < 1 ? 1 : maxLines) {}

    // A view of the log (the window's text area), told of every change: a message
    // added (with its line breaks as they should show), or the whole text replaced.
    struct View {
        std::function<void(const QString& shown)> appended;
        std::function<void(const QString& shown)> replaced;
    };
    // Shows the log in `view` from now on, starting with what it holds.
    void attach(View view);
    int maxLines() const { return maxLines_; }

    void append(const QString& message);
    // Clear History: the text becomes a single space.
    void clear();

    // The log text in its stored format.
    const QString& text() const { return text_; }
    int lineCount() const { return lines_; }

private:
    void trim();

    QString text_;
    int lines_ = 0;  // messages held in text_
    int maxLines_;
    View view_;
};

}  // namespace pellindrow
