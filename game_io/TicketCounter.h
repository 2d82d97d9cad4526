#pragma once
// The reader as the game's ticket dispenser: it watches the game's ticket request,
// answers each ticket with a notch on the counting task's thread, keeps the count in
// App.ETicketBalance for the card it belongs to (App.ETicketBarcode), and once the
// game has gone quiet hands the count over for crediting.
//
// Main thread, except UITask_Run, which is the counting task's body.

#include "base/Clock.h"
#include "base/Task.h"
#include "game_io/TicketStore.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <atomic>

namespace pellindrow {

class Settings;

class TicketCounter : public QObject {
    Q_OBJECT
public:
    // What the counter asks of the reader around it. Main thread.
    class Host {
    public:
        virtual ~Host() = default;
        // The count in App.ETicketBalance grew: the congratulations screen.
        virtual void ticketsCounted() = 0;
        // Tickets wait for a card: the collect screen.
        virtual void showSwipeToCollect() = 0;
        // Credits `etickets` to `card` at the back office.
        virtual void creditTickets(const QString& card, const QString& etickets) = 0;
        // A kiosk's points go to the card through the kiosk link instead.
        virtual void kioskTransfer() = 0;
        // The strip while tickets come (orange in free play or with e-tickets off).
        virtual void countingStarted(bool orange) = 0;
        // The strip goes dark for a ticket advance, and back to idle after it.
        virtual void advanceStarted() = 0;
        virtual void advanceEnded() = 0;

        // A kiosk's points, from the kiosk link (Elaut.StillAdding, Elaut.GetPoints and
        // the points poll). Any thread; without a kiosk link nothing is growing.
        virtual bool kioskStillAdding() { return false; }
        virtual void setKioskStillAdding(bool) {}
        // Blocks until the machine has answered; the points as text.
        virtual QString kioskGetPoints(const QString& balanceBefore) { return balanceBefore; }
        // The link's own points poll rests while the counting task polls.
        virtual void setKioskPointsPoll(bool) {}

        // Taken before a credit is handed over; after a restart, says whether that
        // credit was recorded after the mark (so it is not handed over twice).
        virtual qint64 creditMark() { return -1; }
        virtual bool creditRecordedSince(qint64, const QString&, const QString&) { return false; }
    };

    TicketCounter(Settings& settings, Host& host, QObject* parent = nullptr);
    ~TicketCounter() override;

    // One notch on the notch line at App.TicketSpeed: 90 % high, 10 % low; returns when
    // its low phase has passed. The first reads App.TicketSpeed (main thread); the
    // counting task uses the second, with the period it was started with. False when a
    // GPIO call failed (reported); the notch was then not given whole.
    bool PulseNotch();
    static bool PulseNotch(double periodMs);

    // The ticket request was seen: starts the counting task unless it runs already.
    void EmulateCountTickets();
    // Six uncounted notches, for a game that waits for its dispenser.
    void RecoveryTicketAdvance();
    // The task's body (the task's thread) and its update event (main thread).
    void UITask_Run(Task& task);
    void UITask_UpdateUI(const QVariantMap& arguments);
    // Ends a count in progress (at most one notch from now) and waits for the task.
    void stop();

    // A play was paid with `card` (App.DisableETicket as its reply left it): the
    // tickets the game wins from now on go to it. Reads that start no play bind nothing.
    void playPaid(const QString& card);
    // The window opens: tickets an earlier window or run left held are paid out again
    // (or wait on the collect screen), and a payout left hanging is ended.
    void resume();
    // The opening's ticket advance: given only when the game is not asking for tickets,
    // else its notches would be taken as tickets paid and never counted.
    void TicketAdvanceAtOpening();

    // The payout found tickets waiting for a collect swipe, and none has been taken.
    bool collectPending() const { return collectPending_; }
    // A collect swipe bound `card` to the tickets waiting / was refused and they were dropped.
    void collectAccepted(const QString& card);
    void collectRefused();
    TicketStore& store() { return store_; }

    // Every 500 ms: is the game asking for a ticket?
    void CheckingForTicketsTimer_Action();
    // The payout, once the game has been quiet for the payout time (or 50 ms after a
    // collect swipe).
    void ETicketPayoutTimer_Action();

    Timer CheckingForTicketsTimer{500, this};
    Timer ETicketPayoutTimer{0, this};
    // Declared after the timers so that it has ended before they go: its body works
    // them from its own thread.
    Task UITask{this};

private:
    Settings& settings_;
    Host& host_;
    // Notch period the task was started with (main thread writes it before each start;
    // the settings record's plain fields stay on the main thread).
    std::atomic<double> notchPeriodMs_{340.0};
    std::atomic<int> ticketWorth_{1};  // App.EachTicketWorth, likewise
    // True from the start of a count until the main thread has taken the count's last
    // update; the payout never runs meanwhile.
    std::atomic<bool> counting_{false};
    bool collectPending_ = false;
    // The tickets held on disk (any thread: the task writes the count).
    TicketStore store_;
    // Starts the payout timer for the quiet time (main thread or task thread).
    void startPayoutTimer(int quietMs);
};

}  // namespace pellindrow
