#pragma once
// What the administrator and employee menus have in common: a borderless 320x240
// touch window whose buttons never take the keyboard focus, so the card reader's
// keystrokes land on the window itself, and the few ways a menu hands the reader back
// to the main window.
//
// Everything here runs on the main thread.

#include <QFont>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

namespace pellindrow {

class BackOffice;
class Settings;
class SystemCommands;

class OperatorWindow : public QWidget {
    Q_OBJECT
public:
    OperatorWindow(const QString& objectName, Settings& settings, BackOffice& backOffice, SystemCommands& commands);

    // The two faces the menus use; sizes are pixel heights, fixed so the layout looks
    // the same whatever DPI the board's display reports.
    static QFont systemFont(int pixelSize);
    static QFont smallSystemFont(int pixelSize);

    // The window's opening; run once, right after the window is created and before it
    // is first shown.
    virtual void Open();

protected:
    QPushButton* addButton(const QString& name, const QString& caption, const QRect& geometry, const QFont& font);

    // Return or Enter: the check program, or on a kiosk a reboot. The key is always
    // passed on as not handled.
    void keyPressEvent(QKeyEvent* event) override;

    Settings& settings_;
    BackOffice& backOffice_;
    SystemCommands& commands_;

signals:
    // After a local free-play or out-of-order change: the status loop skips its next
    // three back-office polls (so the state still stored there does not undo the
    // change), runs every 500 ms until it has shown the new screen, and the main
    // window comes back.
    void statusLoopHandOver();
    // The reader program starts over inside this process.
    void restartRequested();
};

// One instance at a time: show() creates the window (from `args`) and runs its
// opening when none is open; close() closes it and destroys it, so the next show()
// builds a fresh one.
template <typename W>
class SingleWindow {
public:
    static W* instance() { return static_cast<W*>(current().data()); }
    template <typename... Args>
    static W* show(Args&... args)
    {
        QPointer<QWidget>& slot = current();
        if (!slot) {
            W* created = new W(args...);
            slot = created;
            created->Open();
        }
        W* window = instance();
        window->QWidget::show();
        window->raise();
        window->activateWindow();
        window->setFocus(Qt::OtherFocusReason);
        return window;
    }
    static void close()
    {
        QPointer<QWidget> window = current();
        // Cleared first, so a show() later in the same handler (or while this one is
        // still being torn down) gets a fresh window.
        current() = nullptr;
        if (!window)
            return;
        window->close();
        if (window)
            window->deleteLater();
    }

private:
    static QPointer<QWidget>& current()
    {
        static QPointer<QWidget> window;
        return window;
    }
};

}  // namespace pellindrow
