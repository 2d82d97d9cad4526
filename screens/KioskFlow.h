#pragma once
// The card flow's part that is an Elaut kiosk's own (game class "5"), in one place
// beside it: the session on the machine's serial line, what it shows on the screens,
// the transfer at the payout, and the journal rows of the points (recorded at the back
// office before the machine is cleared). The card flow asks it at the few points where
// a kiosk differs; a reader that is not a kiosk has none.
//
// Main thread, except what KioskHost says runs on the link's thread.

#include "base/Clock.h"
#include "kiosk/ElautLine.h"
#include "kiosk/KioskHost.h"

#include <QObject>
#include <QString>

#include <memory>
#include <mutex>

namespace pellindrow {

class BackOffice;
class KioskSession;
class MainScreen;
class Settings;

class KioskFlow : public QObject, public KioskHost {
    Q_OBJECT
public:
    // The session runs on the window's two kiosk timers.
    KioskFlow(MainScreen& screen, Settings& settings, BackOffice& backOffice, const ElautLineMaker& makeLine,
              Timer& enableTimer, Timer& pointsTimer);
    ~KioskFlow() override;

    KioskSession& session() { return *session_; }

    // The window opens: points a payout left waiting for the back office are held (or
    // moved on, if it has answered meanwhile), then the machine is started unless the
    // game is out of order.
    void open();
    // ElautKioskStart, ElautKioskShutDown, ElautPleaseWait, ElautTransfer.
    void start();
    void shutDown();
    void pleaseWait();
    void transfer();
    // The main screen came up: the session starts again if it was shut down, and
    // points already on the machine are followed.
    void mainShown();
    // Points are followed while they grow (Elaut.StillAdding).
    void setStillAdding(bool on);
    bool stillAdding() const;
    QString getPoints(const QString& balanceBefore);
    void setPointsPoll(bool on);

    // KioskHost.
    void log(const QString& message) override;
    void showMessage(const QString& text) override;
    void showOutOfOrderScreen() override;
    void showKioskPleaseWaitScreen() override;
    void showMainWindow() override;
    void startPleaseWaitTimer() override;
    void setStatusLoopPeriod(int ms) override;
    QString eTicketBalance() const override;
    void setETicketBalance(const QString& value) override;
    QString eTicketBarcode() const override;
    void unbindCards() override;
    bool outOfOrder() const override;
    void takeOutOfOrder() override;
    qint64 recordPoints(const QString& barcode, const QString& points) override;
    bool pointsCleared(qint64 row, bool acknowledged, const QString& justCleared) override;
    QString answerFor(qint64 row) override;
    void pointsLeft(qint64 row) override;
    QString loadJustCleared() override;
    bool keepJustCleared(const QString& value) override;

private:
    // The back office answered a journal row (Outbox::movementAnswered).
    void movementAnswered(qint64 id);

    MainScreen& screen_;
    Settings& settings_;
    BackOffice& backOffice_;
    Timer& enableTimer_;
    std::unique_ptr<KioskSession> session_;
    mutable std::mutex deviceMutex_;  // guards device_
    QString device_;  // App.Device_Id for records made on the kiosk link's thread
};

}  // namespace pellindrow
