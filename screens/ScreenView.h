#pragma once
// What the card flow needs of the window that shows its screens. The main window
// implements it with its widgets; tests implement it with a recorder.
//
// Main thread.

#include <QString>

namespace pellindrow {

class ScreenView {
public:
    // The two bands of the screen whose numbers are painted over the picture.
    enum class Band { Congrats, ThankYou };
    // The menus a staff card opens.
    enum class StaffMenu { Administrator, Employee };

    virtual ~ScreenView() = default;

    // The screen's picture, by name without its orientation suffix.
    virtual void setBackdrop(const QString& pictureName) = 0;
    // The card field and the button a read ends on.
    virtual void setInputEnabled(bool enabled) = 0;
    // The text the card reader has typed so far.
    virtual QString cardText() const = 0;
    // Empties the card field and gives it the keyboard focus.
    virtual void clearCardField() = 0;
    // Hides and shows the card field again (the balance-check screen does, so the
    // field is fresh when the card comes).
    virtual void reshowCardField() = 0;
    // The attract page over the main screen. Hiding it paints the screen behind it at
    // once, so that screen's backdrop is set first.
    virtual void setAttractVisible(bool visible) = 0;
    // Loads the attract page afresh, in a new browser process, while it is hidden; false
    // when no fresh load has started (the page is on screen, or was never loaded).
    virtual bool renewAttractPage() = 0;
    // Repaints the numbers of one band.
    virtual void refreshBand(Band band) = 0;
    // Paints the whole window at once, not at the loop's next turn.
    virtual void repaintNow() = 0;
    // Steps aside for a staff menu, and comes back.
    virtual void hideWindow() = 0;
    virtual void showWindow() = 0;
    // A message the operator must dismiss (the kiosk's "Reset Yellow Kiosk"); returns
    // at once, the message stays up until dismissed.
    virtual void showMessage(const QString& text) = 0;

    // What only the reader around the window can do: open a staff card's menu (the
    // window has stepped aside already), and start the reader over (a read on the
    // not-connected screen).
    virtual void openStaffMenu(StaffMenu menu) = 0;
    virtual void restartReader() = 0;
};

}  // namespace pellindrow
