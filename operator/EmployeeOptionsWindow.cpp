#include "operator/EmployeeOptionsWindow.h"

#include "base/Clock.h"
#include "base/Lifecycle.h"
#include "base/Settings.h"
#include "backoffice/BackOffice.h"
#include "screens/MainWindow.h"
#include "screens/Windows.h"

#include <QCoreApplication>
#include <QPalette>

namespace pellindrow {

namespace {
using Single = SingleWindow<EmployeeOptionsWindow>;
}

EmployeeOptionsWindow::EmployeeOptionsWindow() : OperatorWindow(QStringLiteral("EmployeeOptionsWindow"))
{
    CloseButton = addButton(QStringLiteral("CloseButton"), QStringLiteral("Close Restart App"),
                            QRect(46, 195, 233, 38), systemFont(20));
    TktAdvanceButton = addButton(QStringLiteral("TktAdvanceButton"), QStringLiteral("Ticket Advance"),
                                 QRect(44, 142, 233, 41), smallSystemFont(12));
    OutOfOrderButton = addButton(QStringLiteral("OutOfOrderButton"), QStringLiteral("Out Of Order"),
                                 QRect(44, 89, 233, 41), smallSystemFont(12));
    FreeCoinUpButton = addButton(QStringLiteral("FreeCoinUpButton"), QStringLiteral("#Free "), QRect(46, 20, 143, 57),
                                 smallSystemFont(12));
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

EmployeeOptionsWindow* EmployeeOptionsWindow::showWindow()
{
    return Single::show();
}

void EmployeeOptionsWindow::closeWindow()
{
    Single::close();
}

void EmployeeOptionsWindow::Open()
{
    OperatorWindow::Open();
    // "#Free " keeps its first caption until pressed, even with a count pending.
    OutOfOrderButton->setText(Settings::instance().OutOfOrder ? QStringLiteral("In Order") : QStringLiteral("Out of Order"));
}

void EmployeeOptionsWindow::FreeCoinUpButtonAction()
{
    Settings& app = Settings::instance();
    app.FreeCoinUps = app.FreeCoinUps + 1;
    FreeCoinUpButton->setText(QStringLiteral("#Free   ") + QString::number(app.FreeCoinUps));
    FreeCoinUpButton->repaint();
}

void EmployeeOptionsWindow::FreeCoinUpPlayButtonAction()
{
    Settings& app = Settings::instance();
    // The count stays set: the next customer card uses it up and records the courtesy play.
    BackOffice::instance().StaffCardAction(QStringLiteral("1"), QString::number(app.FreeCoinUps));
    closeWindow();
    Lifecycle::instance().Main();
}

void EmployeeOptionsWindow::OutOfOrderButtonAction()
{
    Settings& app = Settings::instance();
    BackOffice& backOffice = BackOffice::instance();
    // The record goes first and its outcome does not matter: the local change stands.
    if (app.OutOfOrder) {
        backOffice.StaffCardAction(QStringLiteral("24"), QStringLiteral("0"));
        closeWindow();
        app.OutOfOrder = false;
    } else {
        backOffice.StaffCardAction(QStringLiteral("23"), QStringLiteral("0"));
        closeWindow();
        app.OutOfOrder = true;
    }
    HandOverToStatusLoop();
}

void EmployeeOptionsWindow::TktAdvanceButtonAction()
{
    closeWindow();
    Windows::ShowMainWindow();
    // Whatever main window is up a second from now gives the advance; none, none given.
    callLater(
        1000,
        [] {
            if (MainWindow* main = Windows::mainWindow())
                main->RecoveryTicketAdvance();
        },
        QCoreApplication::instance());
}

void EmployeeOptionsWindow::CloseButtonAction()
{
    closeWindow();
    RestartReader();
}

}  // namespace pellindrow
