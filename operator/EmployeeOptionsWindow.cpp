/*
 * Builds the floor staff's menu and carries out its presses. The free coin-up count and the
 * out-of-order state live in the shared settings, not in the window, so they outlast it. Changes
 * that the back office should know of are reported while the menu is still open; then the menu
 * closes and a signal passes control on. Emitting after the close is sound because the window is
 * deleted only once the event loop runs again.
 */
#include "operator/EmployeeOptionsWindow.h"

#include "base/Settings.h"
#include "backoffice/BackOffice.h"

#include <QPalette>

namespace pellindrow {

namespace {
using Single = SingleWindow<EmployeeOptionsWindow>;
}

EmployeeOptionsWindow::EmployeeOptionsWindow(Settings& settings, BackOffice& backOffice, SystemCommands& commands)
    : OperatorWindow(QStringLiteral("EmployeeOptionsWindow"), settings, backOffice, commands)
{
    CloseButton = addButton(QStringLiteral("CloseButton"), QStringLiteral("Close Restart App"),
                            QRect(46, 195, 233, 38), systemFont(20));
    TktAdvanceButton = addButton(QStringLiteral("TktAdvanceButton"), QStringLiteral("Ticket Advance"),
                                 QRect(44, 142, 233, 41), smallSystemFont(12));
    OutOfOrderButton = addButton(QStringLiteral("OutOfOrderButton"), QStringLiteral("Out Of Order"),
                                 QRect(44, 89, 233, 41), smallSystemFont(12));
    FreeCoinUpButton = addButton(QStringLiteral("FreeCoinUpButton"), QStringLiteral("#Free "), QRect(46, 20, 143, 57),
                                 smallSystemFont(12));
    // Works on a copy of the button's palette; setColor() without a colour group changes the
    // caption colour for the active, inactive and disabled states alike.
    QPalette darkGrey = FreeCoinUpButton->palette();
    darkGrey.setColor(QPalette::ButtonText, QColor(0x33, 0x33, 0x33));
    FreeCoinUpButton->setPalette(darkGrey);
    FreeCoinUpPlayButton = addButton(QStringLiteral("FreeCoinUpPlayButton"), QStringLiteral("Play"),
                                     QRect(201, 20, 76, 57), smallSystemFont(12));

    connect(CloseButton, &QPushButton::clicked, this, &EmployeeOptionsWindow::CloseButtonAction);
    connect(TktAdvanceButton, &QPushButton::clicked, this, &EmployeeOptionsWindow::TktAdvanceButtonAction);
    connect(OutOfOrderButton, &QPushButton::clicked, this, &EmployeeOptionsWindow::OutOfOrderButtonAction);
    connect(FreeCoinUpButton, &QPushButton::clicked, this, &EmployeeOptionsWindow::FreeCoinUpButtonAction);
    connect(FreeCoinUpPlayButton, &QPushButton::clicked, this, &EmployeeOptionsWindow::FreeCoinUpPlayButtonAction);
}

EmployeeOptionsWindow* EmployeeOptionsWindow::instance()
{
    return Single::instance();
}

EmployeeOptionsWindow* EmployeeOptionsWindow::showWindow(Settings& settings, BackOffice& backOffice,
                                                         SystemCommands& commands)
{
    return Single::show(settings, backOffice, commands);
}

void EmployeeOptionsWindow::closeWindow()
{
    Single::close();
}

// The caption names the state a press leads to, not the present one. It is set only here, which is
// enough because a press on that button closes the menu.
void EmployeeOptionsWindow::Open()
{
    OperatorWindow::Open();
    // "#Free " keeps its first caption until pressed, even with a count pending.
    OutOfOrderButton->setText(settings_.OutOfOrder ? QStringLiteral("In Order") : QStringLiteral("Out of Order"));
}

// Each press adds one to the count in the settings. A count left from an earlier visit goes on
// from there: with 2 pending the button opens as "#Free ", and the first press shows "#Free   3".
void EmployeeOptionsWindow::FreeCoinUpButtonAction()
{
    Settings& app = settings_;
    app.FreeCoinUps = app.FreeCoinUps + 1;
    FreeCoinUpButton->setText(QStringLiteral("#Free   ") + QString::number(app.FreeCoinUps));
    // Paints at once instead of waiting for the event loop, so each press shows its number
    // immediately.
    FreeCoinUpButton->repaint();
}

// Reports action "1" with the current count, which is "0" when the counter was never pressed, then
// closes the menu and hands over to the main window.
void EmployeeOptionsWindow::FreeCoinUpPlayButtonAction()
{
    // The count stays set: the next customer card uses it up and records the courtesy play.
    backOffice_.StaffCardAction(QStringLiteral("1"), QString::number(settings_.FreeCoinUps));
    closeWindow();
    emit playRequested();
}

void EmployeeOptionsWindow::OutOfOrderButtonAction()
{
    Settings& app = settings_;
    BackOffice& backOffice = backOffice_;
    // The record goes first and its outcome does not matter: the local change stands.
    if (app.OutOfOrder) {
        // Action "24" reports the game back in order, "23" in the other branch out of order.
        // Starting from OutOfOrder false, a press sends "23" and leaves the setting true.
        backOffice.StaffCardAction(QStringLiteral("24"), QStringLiteral("0"));
        closeWindow();
        app.OutOfOrder = false;
    } else {
        backOffice.StaffCardAction(QStringLiteral("23"), QStringLiteral("0"));
        closeWindow();
        app.OutOfOrder = true;
    }
    // Emitted after the setting has changed, so a handler that reads OutOfOrder gets the new
    // value.
    emit statusLoopHandOver();
}

void EmployeeOptionsWindow::TktAdvanceButtonAction()
{
    // Closed first, so the menu is already off the screen when the main window takes over.
    closeWindow();
    emit ticketAdvanceRequested();
}

void EmployeeOptionsWindow::CloseButtonAction()
{
    closeWindow();
    emit restartRequested();
}

}  // namespace pellindrow
