#pragma once
// The kiosk session: keeps the Elaut machine enabled, polls the points won on it,
// moves them to the customer's card at the payout, watches that the machine really
// cleared them, and shows the reader out of order when the machine stops answering.
//
// The payout's points are read after the machine is disabled and become a row of the
// journal with their back-office record; the machine stays disabled, holding them,
// until the back office has answered: confirmed, they are transferred and cleared;
// refused, the machine is enabled again with them. Nothing the back office has is
// ever recorded twice, and nothing is cleared that it does not have. After a credited
// transfer the machine is enabled again only once it has been seen empty, so that
// nothing won later can be taken for the points it failed to clear.
//
// Threads: the session lives on the main thread (its methods and timer actions run
// there). Every exchange with the machine runs on the link's own thread (KioskLink),
// so no wait for the machine, not even the transfer's settle, holds up the screen.
// Results come back to the main thread as deferred calls, in the order they happened.

#include "base/Clock.h"
#include "kiosk/KioskHost.h"
#include "kiosk/KioskLink.h"

#include <QObject>

#include <memory>

namespace pellindrow {

class KioskSession : public QObject, private Elaut::Host {
    Q_OBJECT
public:
    // `line` is the machine's serial line (makeSerialElautLine of the kiosk/device
    // setting in production). The session runs on the two given timers (the main
    // window's), or on its own when none are given.
    KioskSession(KioskHost& host, std::unique_ptr<ElautLine> line, Timer* enableTimer = nullptr,
                 Timer* pointsTimer = nullptr, QObject* parent = nullptr);
    ~KioskSession() override;

    // Main thread.
    void ElautKioskStart();
    void ElautMethodtoDelayStartUpdatePointsTimer();
    void ElautPleaseWait();
    void ElautTransfer();
    void ElautKioskOffline(int errorPass);
    void ElautKioskShutDown();

    // The points of journal row `row` wait for the back office's answer with the
    // machine disabled (a payout of this run, or one a restart found).
    void holdForAnswer(qint64 row, const QString& points);
    // The back office answered row `row`: confirmed, refused or unknown (which leaves
    // the machine disabled until a technician settles the record).
    void pointsAnswered(qint64 row, const QString& answer);
    // A row is waiting for its answer: the machine is not enabled meanwhile.
    qint64 heldRow() const { return held_; }

    // Any thread: the points poll as the counting task makes it. Blocks the caller
    // until the link has made the exchange; returns the points text to store in
    // ETicketBalance. Points the machine still shows after a credited transfer come
    // back as "0" and take the reader out of order.
    QString GetPoints(const QString& balanceBefore);

    // Any thread.
    bool StillAdding() const { return link_->StillAdding(); }
    void setStillAdding(bool on) { link_->setStillAdding(on); }
    int ErrorPass() const { return link_->ErrorPass(); }
    QString JustClearedBalance() const { return link_->JustClearedBalance(); }

private:
    std::unique_ptr<Timer> ownEnableTimer_;
    std::unique_ptr<Timer> ownPointsTimer_;

public:
    Timer& ElautEnableTimer;
    Timer& ElautGetPointsTimer;

    // Tests: returns once the link has nothing queued or running.
    void waitIdle() { link_->waitIdle(); }

private:
    void enableTick();
    void pollTick();
    void polled(const Elaut::Points& result);
    void uncleared();
    void toMain(std::function<void()> fn);
    // The transaction is over: the machine is enabled again and the please-wait
    // screen ends.
    void transactionEnded();
    // The machine gave up the points of the held row: the row is written cleared, and
    // only then is the machine enabled again.
    void clearedOnMachine(qint64 row, bool acknowledged);

    // Elaut::Host (the link's thread, handing over to the main thread).
    void log(const QString& text) override;
    void offline(int errorPass) override;
    void restartPollsLater(int ms) override;
    QString loadJustCleared() override { return host_.loadJustCleared(); }
    bool keepJustCleared(const QString& value) override { return host_.keepJustCleared(value); }

    KioskHost& host_;
    std::unique_ptr<KioskLink> link_;
    // Main thread: the journal row whose answer the machine waits for, disabled, and
    // its points.
    qint64 held_ = 0;
    QString heldPoints_;
    bool clearing_ = false;  // its confirmed answer is being acted on
    // Main thread: a tick that finds its previous exchange still queued adds none, so a
    // silent machine cannot make the queue grow.
    bool enableQueued_ = false;
    bool pollQueued_ = false;
};

}  // namespace pellindrow
