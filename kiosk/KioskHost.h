#pragma once
// What the kiosk session needs from the reader around it. The main window implements
// it; tests implement it with a recorder. Every call is made on the main thread,
// except recordPoints (see there).

#include <QString>

namespace pellindrow {

class KioskHost {
public:
    virtual ~KioskHost() = default;

    // App::DebugMsg.
    virtual void log(const QString& message) = 0;
    // A message box the operator dismisses ("unable to open serial port", "Reset Yellow
    // Kiosk"). It may return at once (a box left open) or when dismissed; the session
    // needs nothing from it.
    virtual void showMessage(const QString& text) = 0;

    // Screens: Show_OutOfOrder; the please-wait picture of a collect on a kiosk (screen
    // flags, card input off, attract page hidden, Please_Wait backdrop, no timer or LED
    // effect); MainWindow.Show.
    virtual void showOutOfOrderScreen() = 0;
    virtual void showKioskPleaseWaitScreen() = 0;
    virtual void showMainWindow() = 0;
    // Starts PleaseWaitTimer (enable, single, reset): ends the please-wait screen.
    virtual void startPleaseWaitTimer() = 0;
    // MainStatusCheckTimer: set its period and reset it.
    virtual void setStatusLoopPeriod(int ms) = 0;

    // Settings fields.
    virtual QString eTicketBalance() const = 0;
    virtual void setETicketBalance(const QString& value) = 0;
    virtual QString eTicketBarcode() const = 0;
    // ETicketBarcode and SwipedBarcode back to "NOT_BEEN_SWIPED".
    virtual void unbindCards() = 0;
    virtual bool outOfOrder() const = 0;
    // OutOfOrder = true and MainStatusLoopAPISkips = 3.
    virtual void takeOutOfOrder() = 0;

    // Records `points` e-tickets for card `barcode` at the back office and returns its
    // answer ("1" = confirmed; anything else, empty included, = not recorded): the
    // confirmed e-ticket operation. Runs on the kiosk link's thread, so the customer
    // screen keeps painting during the request; it must therefore be safe off the main
    // thread (its own HTTP request, a thread-safe log). It must not wait for the main
    // thread either: the main thread waits for the link when the session is destroyed.
    virtual QString recordPoints(const QString& barcode, const QString& points) = 0;
};

}  // namespace pellindrow
