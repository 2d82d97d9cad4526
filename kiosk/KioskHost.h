#pragma once
// What the kiosk session needs from the reader around it. The card flow's kiosk part
// implements it; tests implement it with a recorder. Every call is made on the main
// thread, except recordPoints and the JustClearedBalance keeping (see there).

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

    // The points a payout found on the machine (read after it was disabled) for card
    // `barcode`: made a row of the journal with its back-office record, in one commit;
    // the record goes out from the outbox and its answer comes back through
    // pointsAnswered. The row's id, or 0 when it could not be written (nothing is
    // recorded and the points stay on the machine). Runs on the kiosk link's thread; it
    // must not wait for the main thread (the main thread waits for the link when the
    // session is destroyed).
    virtual qint64 recordPoints(const QString& barcode, const QString& points) = 0;
    // The machine gave up the points of row `row` (transferred; `acknowledged`: it said
    // it cleared them); written in one commit with `justCleared`, the clear check's
    // guard for them (its own write may have failed); false when that could not be
    // written (asked again later). Or they stay on it (the back office refused them).
    virtual bool pointsCleared(qint64 row, bool acknowledged, const QString& justCleared) = 0;
    // The back office's answer for row `row` as the journal holds it now (empty when
    // none yet); main thread.
    virtual QString answerFor(qint64 row) = 0;
    virtual void pointsLeft(qint64 row) = 0;

    // Elaut.JustClearedBalance kept across restarts (read on the main thread as the
    // session starts, written on the link's thread).
    virtual QString loadJustCleared() = 0;
    virtual bool keepJustCleared(const QString& value) = 0;
};

}  // namespace pellindrow
