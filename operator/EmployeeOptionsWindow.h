#pragma once
// The floor staff's menu, opened by an employee's staff card or from the administrator
// menu: free coin-ups for the next customer, out of order on or off, ticket advance,
// and a restart of the reader program. It has no time-out; every button except the
// free coin-up counter closes it first.

#include "operator/OperatorWindow.h"

namespace pellindrow {

class EmployeeOptionsWindow : public OperatorWindow {
    Q_OBJECT
public:
    EmployeeOptionsWindow(Settings& settings, BackOffice& backOffice, SystemCommands& commands);

    // The one instance (nullptr when none is open).
    static EmployeeOptionsWindow* instance();
    // Creates the window and runs its opening when none is open, then shows it and
    // gives it the keyboard focus. What an employee's staff card opens.
    static EmployeeOptionsWindow* showWindow(Settings& settings, BackOffice& backOffice, SystemCommands& commands);
    // Closes and destroys the window; the next showWindow() builds a fresh one.
    static void closeWindow();

    void Open() override;

    QPushButton* CloseButton;
    QPushButton* TktAdvanceButton;
    QPushButton* OutOfOrderButton;
    QPushButton* FreeCoinUpButton;
    QPushButton* FreeCoinUpPlayButton;

signals:
    // "Play": the menu has closed; the reader goes on to its main window (App.Main).
    void playRequested();
    // "Ticket Advance": the menu has closed; the main window gives the advance.
    void ticketAdvanceRequested();

private:
    void CloseButtonAction();
    void TktAdvanceButtonAction();
    void OutOfOrderButtonAction();
    void FreeCoinUpButtonAction();
    void FreeCoinUpPlayButtonAction();
};

}  // namespace pellindrow
