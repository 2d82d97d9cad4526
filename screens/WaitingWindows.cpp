/*
 * Builds frameless 320 by 240 picture windows on one base class; the subclasses supply the picture
 * name, and the not-connected one also passes its timer's ticks on as a signal.
 */
#include "screens/WaitingWindows.h"

#include "base/Settings.h"
#include "screens/Windows.h"

#include <QPixmap>

namespace pellindrow {

PictureWindow::PictureWindow(const Settings& settings, const QString& pictureName)
    : QWidget(nullptr, Qt::FramelessWindowHint), backdrop_(new QLabel(this))
{
    setFixedSize(320, 240);
    Windows::PlaceTopLeft(this);
    // Resolved once, at construction: a window that is kept and shown again keeps this picture.
    picture_ = settings.PicturePath(pictureName);
    backdrop_->setGeometry(0, 0, 320, 240);
    backdrop_->setPixmap(QPixmap(picture_));
    setStyleSheet(QStringLiteral("background-color: black;"));
}

PleaseWaitWindow::PleaseWaitWindow(const Settings& settings) : PictureWindow(settings, QStringLiteral("Please_Wait"))
{
    setObjectName(QStringLiteral("PleaseWaitWindow"));
}

NotConnectedWindow::NotConnectedWindow(const Settings& settings)
    : PictureWindow(settings, QStringLiteral("Not_connected"))
{
    setObjectName(QStringLiteral("NotConnectedWindow"));
    // Only wired here; ShowNotConnectedWindow starts the timer.
    connect(&NotConnectedTimer, &Timer::action, this, &NotConnectedWindow::retry);
}

}  // namespace pellindrow
