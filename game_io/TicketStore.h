#pragma once
// The tickets the game has paid and the back office has not yet been handed, kept in
// a small file under home as they are counted, so that closing the window, restarting
// the program or a power cut finds them again and their payout resumes.
//
// Any thread: the counting task writes the count, the main thread the cards and the
// hand-over to the outbox.

#include <QString>

#include <functional>
#include <mutex>

namespace pellindrow {

struct HeldTickets {
    // The card that paid the play in progress and its e-ticket switch at that moment:
    // tickets the game wins from now on go to it.
    QString playCard = QStringLiteral("NOT_BEEN_SWIPED");
    QString playDisableETicket = QStringLiteral("0");
    // The tickets counted and not yet paid out (App.ETicketBalance) and their card
    // (App.ETicketBarcode).
    QString card = QStringLiteral("NOT_BEEN_SWIPED");
    QString etickets = QStringLiteral("0");
    // The count includes a notch whose line may still be high: it becomes a ticket for
    // the game only once the line falls, so the line must be brought down.
    bool notchFalling = false;
    // At least 0 while the credit is being handed to the outbox: the outbox's newest
    // record before it. A record for this credit after that one means it was handed.
    qint64 handoverMark = -1;

    bool holdsTickets() const;
    // The tickets paid out or dropped; the play's card stays.
    void clearTickets();
};

class TicketStore {
public:
    // `file` is created (with its folder) on the first write.
    explicit TicketStore(QString file);

    QString file() const { return file_; }
    // What the file holds (defaults when there is none or it cannot be read).
    HeldTickets load();
    HeldTickets current() const;
    // Changes what is held and writes it through before returning. False (reported)
    // when the file could not be written; what is held in memory changes all the same.
    bool update(const std::function<void(HeldTickets&)>& change);

    // The file's text for `held`, and back (false when it is not one of ours).
    static QByteArray encode(const HeldTickets& held);
    static bool decode(const QByteArray& text, HeldTickets& held);

private:
    bool writeThrough(const HeldTickets& held);

    const QString file_;
    mutable std::mutex mutex_;  // guards held_ and the file
    HeldTickets held_;
    bool reportedFailure_ = false;
};

}  // namespace pellindrow
