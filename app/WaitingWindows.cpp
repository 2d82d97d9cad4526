/*
 * Shows a fixed 320x240 picture while the reader waits. The not-connected window also tests the
 * network at each timer tick, and moves on to the main screen or the start-up once it answers.
 */
#include "app/WaitingWindows.h"

#include "app/App.h"

#include <QPixmap>

namespace pellindrow {

PictureWindow::PictureWindow(const QString& pictureName, QWidget* parent)
    : QWidget(parent, Qt::FramelessWindowHint), backdrop_(new QLabel(this))
{
    setFixedSize(320, 240);
    App::PlaceTopLeft(this);
    picture_ = App::instance().PicturePath(pictureName);
    backdrop_->setGeometry(0, 0, 320, 240);
    backdrop_->setPixmap(QPixmap(picture_));
    setStyleSheet(QStringLiteral("background-color: black;"));
}

PleaseWaitWindow::PleaseWaitWindow() : PictureWindow(QStringLiteral("Please_Wait"))
{
    setObjectName(QStringLiteral("PleaseWaitWindow"));
}

NotConnectedWindow::NotConnectedWindow() : PictureWindow(QStringLiteral("Not_connected"))
{
    setObjectName(QStringLiteral("NotConnectedWindow"));
    connect(&NotConnectedTimer, &Timer::action, this, &NotConnectedWindow::NotConnectedTimerAction);
}

void NotConnectedWindow::NotConnectedTimerAction()
{
    App& app = App::instance();
    if (!app.IsConnected()) {
        // The timer is left running, so the next tick tests again after this reset.
        app.ResetNetwork();
        return;
    }
    // Stopped before moving on, or a later tick would run Main() or Startup() again.
    NotConnectedTimer.stop();
    if (app.BeenThruStartup)
        app.Main();
    else
        app.Startup();
}

}  // namespace pellindrow
