#pragma once
// The administrator's list of what the back office has not got, or refused, and of
// what the reader still owes: the records of the outbox and the journal's rows a person
// should look at, the same lines `pellindrow outbox list` prints. Opened from the
// administrator menu's status line; closes with its button.
//
// Main thread.

#include "operator/OperatorWindow.h"

#include <QPlainTextEdit>

namespace pellindrow {

class RecordsWindow : public QWidget {
    Q_OBJECT
public:
    explicit RecordsWindow(const Settings& settings);

    static RecordsWindow* instance();
    static RecordsWindow* showWindow(const Settings& settings);
    static void closeWindow();

    void Open();

    QPlainTextEdit* RecordsText;
    QPushButton* CloseButton;

private:
    const Settings& settings_;
};

}  // namespace pellindrow
