#pragma once
// The administrator's menu, opened by an administrator's staff card: free play on or
// off, software update, reboot, restart of the reader program, and the way on to the
// employee menu. It has no time-out; every button that leaves it closes it first.

#include "operator/OperatorWindow.h"

#include <QDateTime>
#include <QLabel>

namespace pellindrow {

class AdminOptionsWindow : public OperatorWindow {
    Q_OBJECT
public:
    AdminOptionsWindow(Settings& settings, BackOffice& backOffice, SystemCommands& commands);

    // The one instance (nullptr when none is open).
    static AdminOptionsWindow* instance();
    // Creates the window and runs its opening when none is open, then shows it and
    // gives it the keyboard focus. What an administrator's staff card opens.
    static AdminOptionsWindow* showWindow(Settings& settings, BackOffice& backOffice, SystemCommands& commands);
    // Closes and destroys the window; the next showWindow() builds a fresh one.
    static void closeWindow();

    void Open() override;

    QPushButton* UpdateButton;
    QPushButton* CloseButton;
    QPushButton* RebootButton;
    QLabel* Label1;
    QLabel* DescriptionLabel;
    QPushButton* Button4;
    QPushButton* EmplOptionsButton;
    QPushButton* FreePlayButton;
    QPushButton* Button5;
    // For the technician: records the back office has not got yet (or refused), coin-ups
    // owed, and when the back office last answered; a touch lists them (RecordsWindow).
    QLabel* OutboxLabel;

    // The text of OutboxLabel for an outbox status and the coin-ups the journal owes.
    static QString outboxText(int waiting, int unconfirmed, const QDateTime& lastAnswer, bool storeBroken = false,
                              int refused = 0, qint64 coinsOwed = 0);

signals:
    // "Update": the reader checks for an update (the menu stays open).
    void updateCheckRequested();
    // "Empl": this menu has closed; the employee menu takes its place.
    void employeeMenuRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refreshOutboxLabel();
    void UpdateButtonAction();
    void CloseButtonAction();
    void RebootButtonAction();
    void EmplOptionsButtonAction();
    void FreePlayButtonAction();
};

}  // namespace pellindrow
