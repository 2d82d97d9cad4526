/*
 * Keeps one guarded pointer per window in a function-local static, which the accessors, show and
 * close functions all go through. A show fills an empty slot and a close empties it, and a
 * QPointer also turns null when its window is destroyed some other way, so callers of the
 * accessors must expect null.
 */
#include "screens/Windows.h"

#include "screens/MainWindow.h"
#include "screens/WaitingWindows.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>

namespace pellindrow::Windows {
namespace {

QPointer<MainWindow>& mainSlot()
{
    static QPointer<MainWindow> slot;
    return slot;
}

QPointer<PleaseWaitWindow>& pleaseWaitSlot()
{
    static QPointer<PleaseWaitWindow> slot;
    return slot;
}

QPointer<NotConnectedWindow>& notConnectedSlot()
{
    static QPointer<NotConnectedWindow> slot;
    return slot;
}

// Closing destroys the window; the pointer is cleared at once so a new showing
// creates a fresh one even before the old object is gone.
template <typename W>
void closeAndDestroy(QPointer<W>& slot)
{
    // The copy keeps hold of the window once the slot is cleared, and shows whether close()
    // already destroyed it.
    QPointer<W> window = slot;
    slot = nullptr;
    if (!window)
        return;
    window->close();
    if (window)
        window->deleteLater();
}

}  // namespace

MainWindow* mainWindow()
{
    return mainSlot();
}

PleaseWaitWindow* pleaseWaitWindow()
{
    return pleaseWaitSlot();
}

NotConnectedWindow* notConnectedWindow()
{
    return notConnectedSlot();
}

MainWindow* ShowMainWindow(const std::function<MainWindow*()>& create)
{
    QPointer<MainWindow>& slot = mainSlot();
    if (!slot) {
        // Stored before Open() runs, so code called from the opening already finds it through
        // mainWindow(); `create` must not return null.
        slot = create();
        slot->Open();
    }
    // Checked again because the opening may itself close the window; the caller then gets null.
    if (slot) {
        slot->show();
        slot->raise();
        slot->activateWindow();
    }
    return slot;
}

void ShowPleaseWaitWindow(const Settings& settings)
{
    QPointer<PleaseWaitWindow>& slot = pleaseWaitSlot();
    if (!slot)
        slot = new PleaseWaitWindow(settings);
    slot->show();
    slot->raise();
}

void HidePleaseWaitWindow()
{
    if (pleaseWaitSlot())
        pleaseWaitSlot()->hide();
}

NotConnectedWindow* ShowNotConnectedWindow(const Settings& settings)
{
    QPointer<NotConnectedWindow>& slot = notConnectedSlot();
    if (!slot)
        slot = new NotConnectedWindow(settings);
    slot->show();
    slot->raise();
    slot->NotConnectedTimer.start(Timer::Mode::Multiple);
    return slot;
}

bool CloseMainWindow()
{
    // Read first, since closing empties the slot.
    const bool wasOpen = mainSlot() != nullptr;
    closeAndDestroy(mainSlot());
    return wasOpen;
}

void ClosePleaseWaitWindow()
{
    closeAndDestroy(pleaseWaitSlot());
}

void CloseNotConnectedWindow()
{
    closeAndDestroy(notConnectedSlot());
}

void PlaceTopLeft(QWidget* window)
{
    // With no screen, value(0) is null and the empty QRect puts the window at 0,0.
    QScreen* screen = QGuiApplication::screens().value(0);
    const QRect area = screen ? screen->availableGeometry() : QRect();
    window->move(area.left(), area.top());
}

}  // namespace pellindrow::Windows
