#include "operator/OperatorWindow.h"

#include "app/App.h"
#include "app/Clock.h"
#include "backoffice/Reply.h"
#include "lighting/APA102.h"
#include "screens/MainWindow.h"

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
    App::PlaceTopLeft(this);
}

void OperatorWindow::keyPressEvent(QKeyEvent* event)
{
    // The card reader ends every read with Return or Enter (character codes 13 and 3).
    const QString text = event->text();
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
                       text == QLatin1String("\r") || text == QLatin1String("\x03");
    if (enter) {
        App& app = App::instance();
        if (sameWord(app.GameClass.get(), QStringLiteral("5")))
            app.SudoReboot();
        else
            app.CheckandReset();
    }
    event->ignore();
}

void OperatorWindow::HandOverToStatusLoop()
{
    App& app = App::instance();
    app.MainStatusLoopAPISkips = 3;
    MainWindow* main = app.mainWindow();
    if (!main)
        main = app.ShowMainWindow();
    if (main) {
        main->MainStatusCheckTimer.setPeriod(500);
        main->MainStatusCheckTimer.reset();
    }
    app.ShowMainWindow();
}

void OperatorWindow::RestartReader()
{
    App& app = App::instance();
    if (MainWindow* main = app.mainWindow()) {
        main->CloseAppRestart();
        return;
    }
    // No main window to close: the rest of the same restart.
    APA102::StopReset();
    Clock::instance().sleepMs(500);
    APA102::ShutDown();
    app.Startup();
}

}  // namespace pellindrow
