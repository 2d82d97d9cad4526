#include "backoffice/Journal.h"

#include "backoffice/RecordStore.h"
#include "base/TextValues.h"

// Where a power cut or a kill can strike, and what the next start does. Every arrow is
// one commit; a row and its record (the outbox's) move in the same commit.
//
//  play: the charge and its coin-up
//   - before the first commit: nothing was charged (no record, no row) and no coin
//     given; the card is read again.
//   - charging, answer sent (row and record committed, the request may be out): the
//     record goes again under its id (a back office that applies ids once gives its
//     first answer) or becomes unconfirmed for a technician; its answer decides as
//     below, and a coin owed then is given then. At a back office that applies ids
//     once, the answer's commit is not synced on its own (the next synced commit, the
//     coin-up's given, carries it to the disk): a power cut before that finds the row
//     charging again, and the same answer comes back under the same id.
//   - coin_owed (the charge confirmed, or unknown and within the offline allowance):
//     the coin-up is given at the next start, logged, and counted on the
//     administrator's menu until it is. A coin-up cut in the middle of its train is
//     given again whole: the game may see a few extra pulses, never too few.
//   - coin_given: nothing more. If its charge was unknown and is then refused, the row
//     is listed for staff.
//   - no_coin: the charge was refused (nothing more), or unknown without allowance; if
//     it is then confirmed, the row becomes coin_owed and the coin is given then.
//
//  tickets: the tickets a game pays (one row per payout)
//   - counting (committed at every notch, before the notch's line falls, with
//     notch_falling): the start brings the line down and the tickets wait for their
//     payout again, on the collect screen when no card may take them.
//   - handed (with its e-ticket record, one commit): the record goes on as any other;
//     its answer confirmed or refused is final (refused: listed for staff).
//   - dropped: free play or e-tickets off when the count began; nothing more.
//
//  kiosk: the points an Elaut machine holds at a payout
//   - before the first commit: the machine is disabled and still holds its points; the
//     start enables it again and they are offered at the next payout.
//   - read (points read after the machine was disabled, with their record): the record
//     goes on; the machine stays disabled and is cleared only once the back office has
//     confirmed. Refused: the machine is enabled again with its points (left).
//   - cleared: the machine acknowledged the clear. A cut between the back office's
//     confirmation and the clear finds the row confirmed and not cleared: the start
//     clears the machine without recording again.

namespace pellindrow {

namespace {

qint64 epochMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

const char* const kColumns =
    "id, kind, card, amount, count, step, answer, record, offline, may_credit, notch_falling, made_at, changed_at";

Movement readRow(const Statement& s)
{
    Movement m;
    m.id = s.int64(0);
    m.kind = s.text(1);
    m.card = s.text(2);
    m.amount = s.text(3);
    m.count = s.int64(4);
    m.step = s.text(5);
    m.answer = s.text(6);
    m.record = s.int64(7);
    m.offline = s.int64(8) != 0;
    m.mayCredit = s.int64(9) != 0;
    m.notchFalling = s.int64(10) != 0;
    m.madeAt = QDateTime::fromMSecsSinceEpoch(s.int64(11));
    m.changedAt = QDateTime::fromMSecsSinceEpoch(s.int64(12));
    return m;
}

bool save(sqlite3* db, const Movement& m)
{
    Statement s(db,
                "UPDATE movements SET card=?, amount=?, count=?, step=?, answer=?, record=?, offline=?, may_credit=?, "
                "notch_falling=?, changed_at=? WHERE id=?");
    s.bind(1, m.card).bind(2, m.amount).bind(3, m.count).bind(4, m.step).bind(5, m.answer).bind(6, m.record);
    s.bind(7, qint64(m.offline)).bind(8, qint64(m.mayCredit)).bind(9, qint64(m.notchFalling)).bind(10, epochMs());
    s.bind(11, m.id);
    return s.run() && sqlite3_changes(db) == 1;
}

// Money of `card` on this reader whose coin-up was given on the offline allowance and
// whose charge the back office has not confirmed yet.
double offlineOutstanding(sqlite3* db, const QString& card)
{
    Statement s(db,
                "SELECT amount FROM movements WHERE kind=? AND card=? AND offline=1 AND answer IN (?,?) "
                "AND step IN (?,?)");
    s.bind(1, movement::Play).bind(2, card).bind(3, movement::Sent).bind(4, movement::Unknown);
    s.bind(5, movement::CoinOwed).bind(6, movement::CoinGiven);
    double sum = 0;
    while (s.step() == SQLITE_ROW)
        sum += numericValue(s.text(0));
    return sum;
}

// The one rule for a play whose charge is answered: the coin-up, or none.
void decidePlay(sqlite3* db, Movement& m, const QString& answer, double allowance)
{
    if (m.step == movement::Charging) {
        if (answer == movement::Confirmed) {
            m.step = movement::CoinOwed;
        } else if (answer == movement::Refused) {
            m.step = movement::NoCoin;
        } else {
            // Not known now. Within the allowance the customer plays on the reader's word.
            const double amount = numericValue(m.amount);
            const bool covered = allowance > 0 && offlineOutstanding(db, m.card) + amount <= allowance + 1e-9;
            m.step = covered ? movement::CoinOwed : movement::NoCoin;
            m.offline = covered;
        }
        if (m.step == movement::CoinOwed)
            journal::setBinding(db, {m.card, m.mayCredit});
        return;
    }
    // Withheld for want of an answer, and the charge stands after all: the coin is owed.
    // (The tickets binding stays with whoever played since.)
    if (m.step == movement::NoCoin && answer == movement::Confirmed && m.answer != movement::Refused &&
        m.answer != movement::Confirmed) {
        m.step = movement::CoinOwed;
        return;
    }
    // Owed on the allowance, not yet given, and refused: not given.
    if (m.step == movement::CoinOwed && m.offline && answer == movement::Refused)
        m.step = movement::NoCoin;
}

}  // namespace

bool Movement::needsStaff() const
{
    if (answer == movement::Unknown)
        return true;
    if (answer != movement::Refused)
        return false;
    return kind != movement::Play || step == movement::CoinGiven;
}

namespace journal {

qint64 insert(sqlite3* db, const Movement& m)
{
    Statement s(db,
                "INSERT INTO movements(kind, card, amount, count, step, answer, record, offline, may_credit, "
                "notch_falling, made_at, changed_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)");
    const qint64 now = epochMs();
    s.bind(1, m.kind).bind(2, m.card).bind(3, m.amount).bind(4, m.count).bind(5, m.step).bind(6, m.answer);
    s.bind(7, m.record).bind(8, qint64(m.offline)).bind(9, qint64(m.mayCredit)).bind(10, qint64(m.notchFalling));
    s.bind(11, now).bind(12, now);
    return s.run() ? sqlite3_last_insert_rowid(db) : 0;
}

bool update(sqlite3* db, const Movement& m)
{
    return save(db, m);
}

bool load(sqlite3* db, qint64 id, Movement& out)
{
    const QByteArray sql = QByteArray("SELECT ") + kColumns + " FROM movements WHERE id=?";
    Statement s(db, sql.constData());
    s.bind(1, id);
    if (s.step() != SQLITE_ROW)
        return false;
    out = readRow(s);
    return true;
}

QList<Movement> rows(sqlite3* db, const QString& where, const QList<QString>& args)
{
    QList<Movement> out;
    const QByteArray sql = QByteArray("SELECT ") + kColumns + " FROM movements WHERE " + where.toUtf8() + " ORDER BY id";
    Statement s(db, sql.constData());
    for (int i = 0; i < args.size(); ++i)
        s.bind(i + 1, args[i]);
    while (s.step() == SQLITE_ROW)
        out << readRow(s);
    return out;
}

bool recordAnswered(sqlite3* db, qint64 recordRow, const QString& answer, double allowance)
{
    Statement linked(db, "SELECT movement FROM records WHERE id=?");
    linked.bind(1, recordRow);
    const qint64 id = linked.step() == SQLITE_ROW ? linked.int64(0) : 0;
    if (id == 0)
        return true;
    Movement m;
    if (!load(db, id, m))
        return false;
    if (m.kind == movement::Play)
        decidePlay(db, m, answer, allowance);
    if (answer != movement::Sent)
        m.answer = answer;
    return save(db, m);
}

bool setStep(sqlite3* db, qint64 id, const QString& step)
{
    Statement s(db, "UPDATE movements SET step=?, changed_at=? WHERE id=?");
    s.bind(1, step).bind(2, epochMs()).bind(3, id);
    return s.run() && sqlite3_changes(db) == 1;
}

bool setTicketCount(sqlite3* db, qint64 id, qint64 count, const QString& value, bool notchFalling)
{
    Statement s(db, "UPDATE movements SET count=?, amount=?, notch_falling=?, changed_at=? WHERE id=?");
    s.bind(1, count).bind(2, value).bind(3, qint64(notchFalling)).bind(4, epochMs()).bind(5, id);
    return s.run() && sqlite3_changes(db) == 1;
}

bool setBinding(sqlite3* db, const TicketBinding& binding)
{
    return setText(db, QStringLiteral("binding"), binding.card + QLatin1Char('\t') + (binding.mayCredit ? "1" : "0"));
}

TicketBinding binding(sqlite3* db)
{
    TicketBinding b;
    const QString text = journal::text(db, QStringLiteral("binding"));
    const qsizetype tab = text.lastIndexOf(QLatin1Char('\t'));
    if (tab > 0) {
        b.card = text.left(tab);
        b.mayCredit = text.mid(tab + 1) == QLatin1String("1");
    }
    return b;
}

bool setText(sqlite3* db, const QString& key, const QString& value)
{
    Statement s(db, "INSERT INTO meta(key, value, text) VALUES(?, 0, ?) ON CONFLICT(key) DO UPDATE SET text=excluded.text");
    s.bind(1, key).bind(2, value);
    return s.run();
}

QString text(sqlite3* db, const QString& key)
{
    Statement s(db, "SELECT text FROM meta WHERE key=?");
    s.bind(1, key);
    return s.step() == SQLITE_ROW ? s.text(0) : QString();
}

JournalTotals totals(sqlite3* db)
{
    JournalTotals t;
    for (const Movement& m : rows(db, QStringLiteral("1=1"))) {
        if (m.kind == movement::Play) {
            if (m.answer == movement::Confirmed) {
                ++t.playsCharged;
                t.coinsGiven += m.step == movement::CoinGiven ? 1 : 0;
                t.coinsOwed += m.step == movement::CoinOwed ? 1 : 0;
            } else if (m.answer == movement::Refused) {
                t.playsRefusedAfterCoin += m.step == movement::CoinGiven ? 1 : 0;
            } else {
                ++t.playsUnknown;
            }
        } else if (m.kind == movement::Tickets) {
            t.ticketsCounted += m.count;
            if (m.step == movement::Dropped)
                t.ticketsDropped += m.count;
            else if (m.answer == movement::Confirmed)
                t.ticketsCredited += m.count;
            else if (m.answer == movement::Refused)
                t.ticketsRefused += m.count;
            else
                t.ticketsHeld += m.count;
        } else if (m.kind == movement::Kiosk) {
            const auto points = static_cast<qint64>(numericValue(m.amount));
            if (m.step == movement::Cleared)
                t.kioskPointsCleared += points;
            if (m.answer == movement::Confirmed)
                t.kioskPointsCredited += points;
            else if (m.step == movement::Read)
                t.kioskPointsWaiting += points;
        }
    }
    return t;
}

qint64 countAt(sqlite3* db, const QString& kind, const QString& step)
{
    Statement s(db, "SELECT COUNT(*) FROM movements WHERE kind=? AND step=?");
    s.bind(1, kind).bind(2, step);
    return s.step() == SQLITE_ROW ? s.int64(0) : 0;
}

bool prune(sqlite3* db, int kept)
{
    // Settled for good: nothing more will happen to these rows.
    static const char* const settled =
        "((kind='play' AND ((step='coin_given' AND answer='confirmed') OR (step='no_coin' AND answer='refused')))"
        " OR (kind='tickets' AND (step='dropped' OR (step='handed' AND answer='confirmed')))"
        " OR (kind='kiosk' AND step IN ('cleared','left')))";
    const QByteArray sql = QByteArray("DELETE FROM movements WHERE ") + settled +
                           " AND id <= (SELECT id FROM movements WHERE " + settled +
                           " ORDER BY id DESC LIMIT 1 OFFSET ?)";
    Statement s(db, sql.constData());
    s.bind(1, qint64(kept));
    return s.run();
}

}  // namespace journal
}  // namespace pellindrow
