#pragma once
// The two full-screen pictures shown before the main window exists.

#include "base/Clock.h"

#include <QLabel>
#include <QWidget>

#include <functional>

namespace pellindrow {

class PictureWindow : public QWidget {
    Q_OBJECT
public:
    // Places the window and sets its picture (chosen by App.Rotate now).
    explicit PictureWindow(const QString& pictureName, QWidget* parent = nullptr);
    QString pictureName() const { return picture_; }

private:
    QLabel* backdrop_;
    QString picture_;
};

class PleaseWaitWindow : public PictureWindow {
    Q_OBJECT
public:
    PleaseWaitWindow();
};

class NotConnectedWindow : public PictureWindow {
    Q_OBJECT
public:
    NotConnectedWindow();
    Timer NotConnectedTimer{15000, this};

    // What each tick of the retry timer runs (set by the window's owner).
    std::function<void()> onRetry;
};

}  // namespace pellindrow
