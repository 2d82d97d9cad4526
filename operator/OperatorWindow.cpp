#include "operator/OperatorWindow.h"

#include "base/Clock.h"
#include "base/Lifecycle.h"
#include "base/Settings.h"
#include "base/SystemCommands.h"
#include "lighting/APA102.h"
#include "screens/MainWindow.h"
#include "screens/Windows.h"

#include <QApplication>
#include <QFontDatabase>
#include <QKeyEvent>

namespace pellindrow {

OperatorWindow::OperatorWindow(const QString& objectName) : QWidget(nullptr, Qt::FramelessWindowHint)
{
    setObjectName(objectName);
    setFixedSize(320, 240);
    // The window, not a button, holds the focus: a card swiped here ends in a Return
    // that must reach keyPressEvent.
    setFocusPolicy(Qt::StrongFocus);
    setAutoFillBackground(true);
}

QFont OperatorWindow::systemFont(int pixelSize)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(pixelSize);
    return font;
}

QFont OperatorWindow::smallSystemFont(int pixelSize)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::SmallestReadableFont);
    font.setPixelSize(pixelSize);
    return font;
}

QPushButton* OperatorWindow::addButton(const QString& name, const QString& caption, const QRect& geometry,
                                       const QFont& font)
{
    auto* button = new QPushButton(caption, this);
    button->setObjectName(name);
    button->setGeometry(geometry);
    button->setFont(font);
    button->setFocusPolicy(Qt::NoFocus);
    button->setAutoDefault(false);
    return button;
}

void OperatorWindow::Open()
{
    Windows::PlaceTopLeft(this);
}

void OperatorWindow::keyPressEvent(QKeyEvent* event)
{
    // The card reader ends every read with Return or Enter (character codes 13 and 3).
    const QString text = event->text();
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
                       text == QLatin1String("\r") || text == QLatin1String("\x03");
    if (enter) {
        SystemCommands& commands = SystemCommands::instance();
        if (Settings::instance().isKiosk())
            commands.SudoReboot();
        else
            commands.CheckandReset();
    }
    event->ignore();
}

void OperatorWindow::HandOverToStatusLoop()
{
    Settings::instance().MainStatusLoopAPISkips = 3;
    MainWindow* main = Windows::mainWindow();
    if (!main)
        main = Windows::ShowMainWindow();
    if (main) {
        main->MainStatusCheckTimer.setPeriod(500);
        main->MainStatusCheckTimer.reset();
    }
    Windows::ShowMainWindow();
}

void OperatorWindow::RestartReader()
{
    if (MainWindow* main = Windows::mainWindow()) {
        main->CloseAppRestart();
        return;
    }
    // No main window to close: the rest of the same restart.
    APA102::StopReset();
    Clock::instance().sleepMs(500);
    APA102::ShutDown();
    Lifecycle::instance().Startup();
}

}  // namespace pellindrow
