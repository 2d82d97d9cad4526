#pragma once
// The journal: every movement of value on the reader (a play's charge and its coin-up,
// the tickets a game pays, the points an Elaut machine holds) is a row in the reader's
// durable store before it is an action, and goes forward by commits. Each row carries
// the back-office record that moves it (an outbox record with its own record id), and
// a row's back-office side moves in the same commit as its record.
//
// A row has two sides: the reader's `step` (what the reader has done with the coin,
// the tickets or the points) and the back office's `answer` (what it said of the
// record). The table of states, with what a power cut before and after each commit
// leaves, opens Journal.cpp.
//
//   kind     step                                        answer
//   play     charging -> coin_owed -> coin_given         sent -> confirmed | refused | unknown
//                     -> no_coin (refused, or unknown without offline allowance)
//   tickets  counting -> handed | dropped                '' -> sent -> confirmed | refused | unknown
//   kiosk    read -> cleared | left                      sent -> confirmed | refused | unknown
//
// "unknown" is an answer like the others: the record goes again under its id where the
// back office applies ids once (and its answer then moves the row on), or waits for a
// technician where it does not. A play whose charge turns out confirmed after its read
// owes its coin from then on; one whose coin was given on the offline allowance and
// whose charge is then refused stays listed for staff.
//
// Threads: any; the outbox's lock guards the store (see Outbox::journal()).

#include <QDateTime>
#include <QList>
#include <QString>

#include <sqlite3.h>

namespace pellindrow {

namespace movement {
// Kinds.
inline const QString Play = QStringLiteral("play");
inline const QString Tickets = QStringLiteral("tickets");
inline const QString Kiosk = QStringLiteral("kiosk");
// The reader's side.
inline const QString Charging = QStringLiteral("charging");
inline const QString CoinOwed = QStringLiteral("coin_owed");
inline const QString CoinGiven = QStringLiteral("coin_given");
inline const QString NoCoin = QStringLiteral("no_coin");
inline const QString Counting = QStringLiteral("counting");
inline const QString Handed = QStringLiteral("handed");
inline const QString Dropped = QStringLiteral("dropped");
inline const QString Read = QStringLiteral("read");
inline const QString Cleared = QStringLiteral("cleared");
inline const QString Left = QStringLiteral("left");
// The back office's side.
inline const QString Sent = QStringLiteral("sent");
inline const QString Confirmed = QStringLiteral("confirmed");
inline const QString Refused = QStringLiteral("refused");
inline const QString Unknown = QStringLiteral("unknown");
}  // namespace movement

struct Movement {
    qint64 id = 0;
    QString kind;
    QString card;
    QString amount = QStringLiteral("0");
    qint64 count = 0;
    QString step;
    QString answer;
    qint64 record = 0;
    bool offline = false;
    bool mayCredit = true;
    bool notchFalling = false;
    QDateTime madeAt;
    QDateTime changedAt;

    // A row a person should look at: a coin given on the offline allowance whose
    // charge was refused, tickets or points the back office refused, a charge or a
    // credit whose outcome stays unknown.
    bool needsStaff() const;
};

// The card the tickets of the coming game go to, and whether they may be credited
// (the card's e-ticket switch from a successful answer, and no free play). Kept with
// the play that bound it.
struct TicketBinding {
    QString card = QStringLiteral("NOT_BEEN_SWIPED");
    bool mayCredit = true;
};

// What the totals of the journal say, for the technician and the fault runs.
struct JournalTotals {
    qint64 playsCharged = 0;       // answer confirmed
    qint64 coinsGiven = 0;         // of charged plays
    qint64 coinsOwed = 0;          // of charged plays
    qint64 playsRefusedAfterCoin = 0;
    qint64 playsUnknown = 0;       // answer still sent or unknown
    qint64 ticketsCounted = 0;     // tickets (count) the game has been paid
    qint64 ticketsCredited = 0;    // of handed rows whose answer is confirmed
    qint64 ticketsHeld = 0;        // counting, or handed and not yet answered
    qint64 ticketsRefused = 0;
    qint64 ticketsDropped = 0;     // free play or e-tickets off when the count began
    qint64 kioskPointsCleared = 0;
    qint64 kioskPointsCredited = 0;  // confirmed
    qint64 kioskPointsWaiting = 0;   // read, not yet answered or cleared
};

// The journal's reads and writes on an open store. The caller holds the store's lock;
// a write that returns false has changed nothing.
namespace journal {

qint64 insert(sqlite3* db, const Movement& m);
// Writes every field of row m.id.
bool update(sqlite3* db, const Movement& m);
bool load(sqlite3* db, qint64 id, Movement& out);
QList<Movement> rows(sqlite3* db, const QString& where, const QList<QString>& args = {});

// A play's record was answered (or found unknown). Decides the coin: owed when the
// charge is confirmed, or when it is unknown and the card's coins given on the offline
// allowance (`allowance`, money) still cover this one. Binds the coming tickets to the
// card when the coin is owed (`binding` carries the card's e-ticket switch).
bool settlePlay(sqlite3* db, qint64 id, const QString& answer, double allowance, const TicketBinding& binding);
// Any row's record was answered later, by the outbox's sender.
bool recordAnswered(sqlite3* db, qint64 recordRow, const QString& answer, double allowance);

bool setStep(sqlite3* db, qint64 id, const QString& step);
bool setTicketCount(sqlite3* db, qint64 id, qint64 count, const QString& value, bool notchFalling);

bool setBinding(sqlite3* db, const TicketBinding& binding);
TicketBinding binding(sqlite3* db);
bool setText(sqlite3* db, const QString& key, const QString& value);
QString text(sqlite3* db, const QString& key);

JournalTotals totals(sqlite3* db);
// Rows of `kind` at `step`.
qint64 countAt(sqlite3* db, const QString& kind, const QString& step);
// Drops settled rows beyond the newest `kept` of them (rows a person should look at, and
// rows still moving, are never dropped).
bool prune(sqlite3* db, int kept);

}  // namespace journal
}  // namespace pellindrow
