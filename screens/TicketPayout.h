#pragma once
// Who gets the tickets a game pays and whether they may have them, and the payout that
// credits them: the card flow's one home for it. The counting is the counter's
// (game_io); every count is a row of the journal (tickets) from its first notch, kept
// at every notch, and handed to its card with its e-ticket record in one commit.
//
// Who and whether are decided once, as a count begins: the card that paid the play
// (with its e-ticket switch from its own look-up), or, in swipe-to-collect mode, the
// card a customer collects with (with its switch from its successful look-up); never
// free play switched on later, never a look-up of another card that failed. A collect
// swipe whose look-up fails, or of a card that may not take them, leaves the tickets
// held and the collect screen up.
//
// Main thread, except countBegins and keepCount (the counting task's thread).

#include "backoffice/BackOffice.h"
#include "game_io/TicketCounter.h"

#include <QString>

#include <atomic>

namespace pellindrow {

class Settings;

class TicketPayout : public TicketCounter::Payout {
public:
    // What the payout shows. Main thread.
    class Host {
    public:
        virtual ~Host() = default;
        // Tickets wait for a card: the collect screen.
        virtual void showSwipeToCollect() = 0;
        // A kiosk's points go to the card through the kiosk link instead.
        virtual void kioskTransfer() = 0;
    };

    TicketPayout(Settings& settings, BackOffice& backOffice, Host& host);
    // The counter whose payout timer this payout runs on; set once, before any count.
    void attach(TicketCounter& counter) { counter_ = &counter; }

    // TicketCounter::Payout.
    Start countBegins(bool continuing) override;
    bool keepCount(qint64 count, const QString& value, bool notchFalling) override;
    void payout() override;

    // The tickets of the coming game go to `card`, credited or not as its e-ticket
    // switch says: a courtesy play (no charge) binds them so. A charged play binds them
    // in the journal, with its charge.
    void bindTickets(const QString& card, bool mayCredit);

    // What a collect swipe's look-up said: whether the card takes the tickets. True:
    // the card is bound and the payout comes 50 ms from now.
    enum class Collect { Taken, LookUpFailed, CardRefused };
    Collect collect(const QString& card, const BackOffice::CardAnswer& answer);

    // The payout found tickets waiting for a collect swipe, and none has been taken.
    bool collectPending() const { return collectPending_; }

    // The window opens: tickets an earlier window or run left held are paid out again
    // (or wait on the collect screen), and a payout left hanging is ended. Tickets held
    // by a reader of the older kind (a file of their own) come into the journal first.
    void resume();

    // The row of the count being kept, 0 when none (any thread).
    qint64 currentRow() const { return currentRow_.load(); }

private:
    // The payout's end: nothing held any more.
    void finish();
    // Tickets the older reader kept in their own file, taken into the journal once.
    void importOlderHeldTickets();

    Settings& settings_;
    BackOffice& backOffice_;
    Host& host_;
    TicketCounter* counter_ = nullptr;
    std::atomic<qint64> currentRow_{0};
    bool collectPending_ = false;
};

}  // namespace pellindrow
