#pragma once
// A window that shows nothing: the card flow's screens on no widgets, for the fault runs
// that drive the real card flow in a process of their own. It keeps what the card flow
// reads back (the card field's text) and whether the card field takes a read; the rest
// does nothing. A run that must see a message or a restart overrides those two.

#include "screens/ScreenView.h"

#include <QString>

namespace pellindrow::test {

class NullScreenView : public ScreenView {
public:
    QString card;               // what the card reader has typed
    bool inputEnabled = true;   // the card field takes a read

    void setBackdrop(const QString&) override {}
    void setInputEnabled(bool on) override { inputEnabled = on; }
    QString cardText() const override { return card; }
    void clearCardField() override { card.clear(); }
    void reshowCardField() override {}
    void setAttractVisible(bool) override {}
    bool renewAttractPage() override { return false; }
    void refreshBand(Band) override {}
    void repaintNow() override {}
    void hideWindow() override {}
    void showWindow() override {}
    void showMessage(const QString&) override {}
    void openStaffMenu(StaffMenu) override {}
    void restartReader() override {}
};

}  // namespace pellindrow::test
