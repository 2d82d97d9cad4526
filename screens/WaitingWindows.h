#pragma once
// The two full-screen pictures shown before the main window exists.

#include "base/Clock.h"

#include <QLabel>
#include <QWidget>

namespace pellindrow {

class Settings;

class PictureWindow : public QWidget {
    Q_OBJECT
public:
    // Places the window and sets its picture (chosen by App.Rotate now).
    PictureWindow(const Settings& settings, const QString& pictureName);
    QString pictureName() const { return picture_; }

private:
    QLabel* backdrop_;
    QString picture_;
};

class PleaseWaitWindow : public PictureWindow {
    Q_OBJECT
public:
    explicit PleaseWaitWindow(const Settings& settings);
};

class NotConnectedWindow : public PictureWindow {
    Q_OBJECT
public:
    explicit NotConnectedWindow(const Settings& settings);
    Timer NotConnectedTimer{15000, this};

signals:
    // Each tick of the retry timer: the window's owner tries again.
    void retry();
};

}  // namespace pellindrow
