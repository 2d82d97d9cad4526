#include "screens/WaitingWindows.h"

#include "base/Settings.h"
#include "screens/Windows.h"

#include <QPixmap>

namespace pellindrow {

PictureWindow::PictureWindow(const QString& pictureName, QWidget* parent)
    : QWidget(parent, Qt::FramelessWindowHint), backdrop_(new QLabel(this))
{
    setFixedSize(320, 240);
    Windows::PlaceTopLeft(this);
    picture_ = Settings::instance().PicturePath(pictureName);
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
    connect(&NotConnectedTimer, &Timer::action, this, [this] {
        if (onRetry)
            onRetry();
    });
}

}  // namespace pellindrow
