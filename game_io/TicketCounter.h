#pragma once
// The reader as the game's ticket dispenser: it watches the game's ticket request,
// answers each ticket with a notch on the counting task's thread, keeps the count in
// App.ETicketBalance for the card it belongs to (App.ETicketBarcode), and once the
// game has gone quiet hands the count over to its payout, which decides who gets the
// tickets and whether they may have them.
//
// Main thread, except UITask_Run, which is the counting task's body.

#include "base/Clock.h"
#include "base/Task.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <atomic>

namespace pellindrow {

class Settings;

class TicketCounter : public QObject {
    Q_OBJECT
public:
    // What the counter shows of its work. Main thread.
    class Host {
    public:
        virtual ~Host() = default;
        // The count in App.ETicketBalance grew: the congratulations screen.
        virtual void ticketsCounted() = 0;
        // The strip while tickets come (orange when they will not be credited).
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
    };

    // Who gets the tickets, and whether they may have them: the card flow's payout.
    class Payout {
    public:
        virtual ~Payout() = default;
        // A count of a ticket game begins (the counting task's thread): the card the
        // tickets go to, and whether they may be credited at all. A count that goes on
        // from tickets still held keeps their card and their answer.
        struct Start {
            QString card;
            bool mayCredit = true;
            // The card's e-ticket switch as its look-up gave it (App.DisableETicket, for
            // the congratulations screen).
            QString disableETicket = QStringLiteral("0");
            // The count has a journal row to be kept in, and the row says no notch is on
            // its way down. Otherwise no notch may be given: the game would take a
            // ticket that nothing holds.
            bool rowKept = true;
        };
        virtual Start countBegins(bool continuing) = 0;
        // A notch is about to fall: `count` tickets (`value` as e-tickets) are the
        // game's from here on and must be kept before it falls; then again once it has
        // fallen. False when they could not be kept (the counting stops). Task thread.
        virtual bool keepCount(qint64 count, const QString& value, bool notchFalling) = 0;
        // The game has been quiet for the payout time (or a collect swipe came): pay
        // the tickets counted. Main thread; never while a count runs.
        virtual void payout() = 0;
    };

    TicketCounter(Settings& settings, Host& host, Payout& payout, QObject* parent = nullptr);
    ~TicketCounter() override;

    // One notch on the notch line at App.TicketSpeed: 90 % high, 10 % low; returns when
    // its low phase has passed. The first reads App.TicketSpeed (main thread); the
    // counting task uses the second, with the period it was started with. False when a
    // GPIO call failed (reported); the notch was then not given whole.
    bool PulseNotch();
    static bool PulseNotch(double periodMs);

    // The ticket request was seen: starts the counting task unless it runs already.
    void EmulateCountTickets();
    // Six uncounted notches, for a game that waits for its dispenser (at the window's
    // opening and on an employee's request). Given only while the game is not asking
    // for tickets, looked at before every notch: else its notches would be taken as
    // tickets paid and never counted.
    void RecoveryTicketAdvance();
    // The task's body (the task's thread) and its update event (main thread).
    void UITask_Run(Task& task);
    void UITask_UpdateUI(const QVariantMap& arguments);
    // Ends a count in progress (at most one notch from now) and waits for the task.
    void stop();

    // Starts the payout timer for `quietMs` (main thread or task thread).
    void startPayoutTimer(int quietMs);
    // The quiet time the settings give (App.Lenght_RandomPayoutTimer or
    // App.Lenght_PayoutTimer).
    int quietTimeMs() const;
    // A count is going on, or its last update has not landed yet.
    bool counting() const { return counting_ || UITask.isRunning(); }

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
    Payout& payout_;
    // Notch period the task was started with (main thread writes it before each start;
    // the settings record's plain fields stay on the main thread).
    std::atomic<double> notchPeriodMs_{340.0};
    std::atomic<int> ticketWorth_{1};  // App.EachTicketWorth, likewise
    // True from the start of a count until the main thread has taken the count's last
    // update; the payout never runs meanwhile.
    std::atomic<bool> counting_{false};
};

}  // namespace pellindrow
