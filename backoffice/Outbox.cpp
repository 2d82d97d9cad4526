#include "backoffice/Outbox.h"

#include "backoffice/HttpClient.h"
#include "backoffice/RecordStore.h"
#include "backoffice/RequestProof.h"
#include "backoffice/Reply.h"
#include "base/Clock.h"
#include "base/Log.h"
#include "base/SystemJournal.h"
#include "protocol/RecordId.h"

#include <QMetaObject>
#include <QThread>
#include <QUuid>

#include <algorithm>

// Where a power cut or a kill can strike, and what is found afterwards. A record is
// committed before anything else happens, together with the movement it carries
// (Journal.cpp has the movements' own table). At a back office that applies each
// record id once it is committed as Sending when it goes out at once, and a record the
// sender delivers is never marked before it goes: a repeat under the same id is
// harmless there. Elsewhere it is committed as Pending and becomes Sending (committed)
// only once the connection to the back office stands, just before the request is
// written. As soon as the outcome is known it becomes Delivered, Refused, Pending again
// (503, or an unknown outcome at a back office that applies each record id once) or
// Unconfirmed, in one commit with its movement's answer.
//
//  1. Before the record's commit: the record exists only in the caller's memory, as
//     the play or payout that made it does; the caller has not gone on yet.
//  2. Pending (including while connecting, or while waiting between attempts): the
//     back office has not recorded it (never reached, or it said 503), or it applies
//     the record's id once; the next start sends it, oldest first.
//  3. Sending: the request may have gone out, and even have been answered before the
//     next commit. At a back office that applies ids once the next start sends it
//     again with the same id and takes the first answer; elsewhere it turns it into
//     Unconfirmed (its movement's answer unknown), which is never sent again by itself:
//     the worst case is a record a technician has to reconcile, never one applied twice.
//  4. Delivered, Refused, Unconfirmed or Reconciled: settled; nothing more happens
//     unless a technician sends an unconfirmed or refused record again.
//
// Every commit is synchronous (WAL with synchronous=FULL), so a record the caller has
// gone on from is on the card even if the power goes at once. One exception: a play's
// answer from a back office that applies ids once (settleLocked), which a cut turns back
// into 3, where the same id brings the same answer.

namespace pellindrow {
namespace {

qint64 epochMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Delivered records kept for a look back; older ones are dropped at start and, while
// the reader runs, after every kPruneEvery deliveries (a reader that runs for weeks
// would otherwise keep every play it ever made, in the file and in SQLite's page cache).
constexpr int kDeliveredKept = Outbox::kDeliveredKept;
constexpr int kPruneEvery = 100;

QString newRecordId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// The journal's word for an attempt's outcome.
QString answerOf(Outbox::State state, bool delivered)
{
    switch (state) {
    case Outbox::Delivered:
        return delivered ? movement::Confirmed : movement::Unknown;
    case Outbox::Refused:
        return movement::Refused;
    case Outbox::Unconfirmed:
        return movement::Unknown;
    default:
        return movement::Sent;
    }
}

}  // namespace

Outbox::Outbox(OutboxOptions options, OutboxTransport transport, QObject* parent)
    : QObject(parent), options_(std::move(options)), transport_(std::move(transport))
{
    if (!transport_) {
        transport_ = [](const QString& url, int timeoutSeconds, const std::atomic<bool>* cancel,
                        const std::function<bool()>& beforeSend, const HttpHeaders& headers) {
            return httpGet(url, timeoutSeconds, cancel, beforeSend, headers);
        };
    }
}

Outbox::~Outbox()
{
    stopping_ = true;
    wake();
    if (sender_.joinable())
        sender_.join();
    RecordStore::close(db_);
}

Outbox::Outcome Outbox::outcomeOf(const HttpReply& reply)
{
    // The status decides whenever one arrived, even if the body was then cut off.
    if (isSuccessStatus(reply.status)) {
        // The back office answered and said no: it will say so again.
        if (GetXMLValue(QStringLiteral("<status>"), reply.body) == QLatin1String("0"))
            return Outcome::Refused;
        return Outcome::Delivered;
    }
    // The back office's word for "storage unavailable, nothing was recorded".
    if (reply.status == 503)
        return Outcome::Retry;
    // Who asks was not taken (the device's proof missing, stale after a clock step, or
    // used already), so nothing was recorded and the record itself was never looked
    // at: it goes again. Taken as a refusal, it would stand for the back office's word
    // on a record an earlier send may have applied (a kiosk would then leave credited
    // points on the machine for the next card).
    if (reply.status == 401 || reply.status == 403)
        return Outcome::Retry;
    // It will not take this record, however often it comes: kept for staff, and the
    // records behind it go on. A time-out or "too many" is not that.
    if (reply.status >= 400 && reply.status < 500 && reply.status != 408 && reply.status != 425 &&
        reply.status != 429)
        return Outcome::Refused;
    if (reply.status != 0)
        return Outcome::Unknown;
    return reply.neverSent ? Outcome::Retry : Outcome::Unknown;
}

// ---------------------------------------------------------------- store

bool Outbox::exec(const char* sql)
{
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool Outbox::storeFaultNow() const
{
    return options_.storeFault && options_.storeFault();
}

QString Outbox::openStore()
{
    QString problem;
    db_ = RecordStore::open(options_.folder, true, &problem);
    if (db_) {
        durable_ = true;
        // Told after every commit how long the log has grown; past the mark the sender
        // folds it back.
        sqlite3_wal_hook(
            db_,
            [](void* outbox, sqlite3*, const char*, int frames) {
                auto* self = static_cast<Outbox*>(outbox);
                self->walFrames_ = frames;
                self->lastCommitMs_ = Clock::instance().nowMs();
                if (frames >= kCheckpointFrames)
                    self->wake();
                return SQLITE_OK;
            },
            this);
        return {};
    }
    // Records the reader cannot keep are records it may lose: the game stays out of
    // service rather than take plays on memory alone. The empty store in memory only
    // keeps the queries working.
    db_ = RecordStore::openInMemory();
    durable_ = false;
    storeBroken_ = true;
    return QStringLiteral("outbox: %1; records cannot be stored, game out of service").arg(problem);
}

qint64 Outbox::insert(const QString& operation, const QString& url, int timeoutSeconds, const Details& details,
                      const QString& recordId, State state)
{
    if (!durable_ || storeFaultNow())
        return 0;
    Statement s(db_,
                "INSERT INTO records(operation, url, timeout_s, etickets, made_at, state, record_id, card, charge) "
                "VALUES(?,?,?,?,?,?,?,?,?)");
    s.bind(1, operation).bind(2, url).bind(3, qint64(timeoutSeconds)).bind(4, details.etickets).bind(5, epochMs());
    s.bind(6, qint64(state)).bind(7, recordId).bind(8, details.card);
    s.bindReal(9, details.charge);
    return s.run() ? sqlite3_last_insert_rowid(db_) : 0;
}

bool Outbox::setState(qint64 id, State state, int errorCode, bool countAttempt, const QString& answer)
{
    if (storeFaultNow())
        return false;
    Statement s(db_,
                "UPDATE records SET state=?, last_error=?, attempts=attempts+?, settled_at=?, "
                "answer=CASE WHEN ?='' THEN answer ELSE ? END WHERE id=?");
    s.bind(1, qint64(state)).bind(2, qint64(errorCode)).bind(3, qint64(countAttempt ? 1 : 0)).bind(4, epochMs());
    s.bind(5, answer).bind(6, answer).bind(7, id);
    return s.run();
}

bool Outbox::pruneDelivered()
{
    Statement prune(db_,
                    "DELETE FROM records WHERE state=?1 AND id <= (SELECT id FROM records WHERE state=?1 "
                    "ORDER BY id DESC LIMIT 1 OFFSET ?2)");
    prune.bind(1, qint64(Delivered)).bind(2, qint64(kDeliveredKept));
    return prune.run() && journal::prune(db_, kDeliveredKept);
}

bool Outbox::oldestPending(Claimed& out)
{
    // The record a caller is sending itself is never the sender's to take.
    Statement pick(db_,
                   "SELECT id, url, timeout_s, etickets, record_id FROM records WHERE state=? AND id<>? ORDER BY id LIMIT 1");
    pick.bind(1, qint64(Pending)).bind(2, sendingAtOnce_);
    if (pick.step() != SQLITE_ROW)
        return false;
    out.id = pick.int64(0);
    out.url = pick.text(1);
    out.timeoutSeconds = static_cast<int>(pick.int64(2));
    out.etickets = pick.int64(3);
    out.recordId = pick.text(4);
    return true;
}

bool Outbox::markSending(qint64 id)
{
    std::lock_guard lock(mutex_);
    if (storeFaultNow()) {
        storeBroken_ = true;
        return false;
    }
    Statement s(db_, "UPDATE records SET state=? WHERE id=? AND state=?");
    s.bind(1, qint64(Sending)).bind(2, id).bind(3, qint64(Pending));
    const bool ok = s.run();
    if (!ok)
        storeBroken_ = true;
    return ok && sqlite3_changes(db_) == 1;
}

void Outbox::recountLocked()
{
    Statement waiting(db_, "SELECT COUNT(*), COALESCE(SUM(etickets), 0) FROM records WHERE state=?");
    waiting.bind(1, qint64(Pending));
    if (waiting.step() == SQLITE_ROW) {
        waiting_ = static_cast<int>(waiting.int64(0));
        waitingETickets_ = waiting.int64(1);
    }
    // The record being sent at once is not waiting (its caller waits for it).
    if (sendingAtOnce_ != 0) {
        Statement own(db_, "SELECT etickets FROM records WHERE id=? AND state=?");
        own.bind(1, sendingAtOnce_).bind(2, qint64(Pending));
        if (own.step() == SQLITE_ROW) {
            --waiting_;
            waitingETickets_ -= own.int64(0);
        }
    }
    int unstoredUnconfirmed = 0;
    for (const Unstored& u : unstored_) {
        if (u.unconfirmed) {
            ++unstoredUnconfirmed;
            continue;
        }
        ++waiting_;
        waitingETickets_ += u.details.etickets;
    }
    Statement settled(db_, "SELECT COUNT(*) FROM records WHERE state=?");
    settled.bind(1, qint64(Unconfirmed));
    if (settled.step() == SQLITE_ROW)
        unconfirmed_ = static_cast<int>(settled.int64(0)) + unstoredUnconfirmed;
    Statement refused(db_, "SELECT COUNT(*) FROM records WHERE state=?");
    refused.bind(1, qint64(Refused));
    if (refused.step() == SQLITE_ROW)
        refused_ = static_cast<int>(refused.int64(0));
}

// What the back office said of record ids is kept for that back office alone: a reader
// moved to another back office knows nothing of it yet. Only an answer to a record, or
// an answer that carries the header, says how the back office treats record ids; an
// answer without the header from an error page proves nothing either way.
void Outbox::learnIdempotence(const HttpReply& reply)
{
    if (reply.status == 0 || (!reply.idempotent && !isSuccessStatus(reply.status)))
        return;
    if (reply.idempotent == idempotent_)
        return;
    idempotent_ = reply.idempotent;
    Statement s(db_, "UPDATE meta SET value=?, text=? WHERE key='idempotent'");
    s.bind(1, qint64(idempotent_ ? 1 : 0)).bind(2, options_.backOffice);
    s.run();
}

bool Outbox::probeStoreLocked()
{
    if (!durable_ || storeFaultNow())
        return false;
    return exec("UPDATE meta SET value=value+1 WHERE key='probe';");
}

bool Outbox::carriesAPlay(qint64 id) const
{
    Statement s(db_, "SELECT 1 FROM records r JOIN movements m ON m.id=r.movement WHERE r.id=? AND m.kind=?");
    s.bind(1, id).bind(2, movement::Play);
    return s.step() == SQLITE_ROW;
}

Outbox::State Outbox::settleLocked(qint64 id, Outcome outcome, const HttpReply& reply, qint64* movementOut)
{
    learnIdempotence(reply);
    const int error = reply.status != 0 ? reply.status : reply.errorCode;
    State state = Pending;
    switch (outcome) {
    case Outcome::Delivered:
        state = Delivered;
        break;
    case Outcome::Refused:
        state = Refused;
        break;
    case Outcome::Retry:
        state = Pending;
        break;
    case Outcome::Unknown:
        state = idempotent_ ? Pending : Unconfirmed;
        break;
    }
    if (outcome == Outcome::Delivered || outcome == Outcome::Refused) {
        lastAnswerMs_ = epochMs();
        ++deliveredSincePrune_;
    }
    // A Pending record goes again; for its movement the outcome is not known now.
    const QString answer = outcome == Outcome::Unknown ? movement::Unknown : answerOf(state, true);
    qint64 moved = 0;
    bool ok = durable_ && !storeFaultNow();
    if (ok) {
        // A play's answer from a back office that applies ids once is not synced on its
        // own: the customer need not wait for the disk twice. A cut before the next
        // synced commit (the coin-up's "given") leaves the record Sending and its row
        // charging; the next start sends it again under its id, gets the same answer,
        // and the coin-up is owed or not as before. Elsewhere a lost answer would turn
        // the record unconfirmed, so it is synced.
        const bool settledForGood = state == Delivered || state == Refused;
        UnsyncedCommits lazy(db_, settledForGood && idempotent_ && carriesAPlay(id));
        Transaction tx(db_);
        ok = tx.begun() && setState(id, state, error, true,
                                    state == Delivered   ? QStringLiteral("accepted")
                                    : state == Refused ? QStringLiteral("refused")
                                                       : QString());
        if (ok) {
            Statement linked(db_, "SELECT movement FROM records WHERE id=?");
            linked.bind(1, id);
            moved = linked.step() == SQLITE_ROW ? linked.int64(0) : 0;
            if (moved != 0)
                ok = journal::recordAnswered(db_, id, answer, options_.offlineAllowance);
        }
        ok = ok && tx.commit();
    }
    if (!ok) {
        // Kept in memory and put in as soon as the store works again; the game is out
        // of service meanwhile.
        storeBroken_ = true;
        unsettled_.push_back({id, outcome, reply});
        moved = 0;
    } else if (deliveredSincePrune_ >= kPruneEvery && pruneDelivered()) {
        deliveredSincePrune_ = 0;
    }
    recountLocked();
    if (movementOut)
        *movementOut = moved;
    return state;
}

// A device that signs sends no record unsigned: a back office that checks proofs
// answers such a request 403 before it looks at the record id, so the send is wasted
// and the record only goes again (see outcomeOf). Only a process that has not read its
// key yet meets this.
bool Outbox::canSign() const
{
    return !options_.signedRequests || hasRequestProofKey();
}

HttpReply Outbox::send(const QString& url, int timeoutSeconds, const std::atomic<bool>* cancel, qint64 id,
                       const QString& recordId, bool alreadySending)
{
    HttpHeaders headers;
    if (!recordId.isEmpty())
        headers.emplace_back(QString::fromLatin1(protocol::kRecordIdHeader), recordId);
    if (alreadySending)
        return transport_(url, timeoutSeconds, cancel, [] { return true; }, headers);
    return transport_(url, timeoutSeconds, cancel, [this, id] { return markSending(id); }, headers);
}

// ---------------------------------------------------------------- main thread

void Outbox::start()
{
    int interrupted = 0;
    int resent = 0;
    QString storeProblem;
    {
        std::lock_guard lock(mutex_);
        storeProblem = openStore();

        Statement idem(db_, "SELECT value, text FROM meta WHERE key='idempotent'");
        idempotent_ = idem.step() == SQLITE_ROW && idem.int64(0) != 0 && idem.text(1) == options_.backOffice;

        // Cut off in flight: at a back office that applies each id once, the same id
        // simply goes again; otherwise its outcome is unknown, and so is its movement's.
        Transaction tx(db_);
        if (idempotent_) {
            Statement again(db_, "UPDATE records SET state=? WHERE state=? AND record_id<>''");
            again.bind(1, qint64(Pending)).bind(2, qint64(Sending));
            if (again.run())
                resent = sqlite3_changes(db_);
        }
        QList<qint64> cut;
        {
            Statement find(db_, "SELECT id FROM records WHERE state=? AND movement<>0");
            find.bind(1, qint64(Sending));
            while (find.step() == SQLITE_ROW)
                cut << find.int64(0);
        }
        Statement settle(db_, "UPDATE records SET state=?, settled_at=? WHERE state=?");
        settle.bind(1, qint64(Unconfirmed)).bind(2, epochMs()).bind(3, qint64(Sending));
        if (settle.run())
            interrupted = sqlite3_changes(db_);
        for (qint64 record : cut)
            journal::recordAnswered(db_, record, movement::Unknown, options_.offlineAllowance);
        tx.commit();

        pruneDelivered();

        recountLocked();
        Statement last(db_, "SELECT COALESCE(MAX(settled_at), 0) FROM records WHERE state IN (?,?)");
        last.bind(1, qint64(Delivered)).bind(2, qint64(Refused));
        if (last.step() == SQLITE_ROW)
            lastAnswerMs_ = last.int64(0);
    }
    // Reported from the event loop, so that whoever owns the outbox has connected to
    // its signals by then (the application object starts it while it is being built).
    QMetaObject::invokeMethod(this, [this, interrupted, resent, storeProblem] {
        if (!storeProblem.isEmpty())
            JournalMsg(storeProblem);
        if (resent > 0)
            DebugMsg(QStringLiteral("outbox: %1 record(s) cut off in flight by the last stop go out again with their ids")
                         .arg(resent));
        if (interrupted > 0)
            JournalMsg(QStringLiteral("outbox: %1 record(s) cut off in flight by the last stop kept as unconfirmed")
                           .arg(interrupted),
                       LogPriority::Warning);
        const Status s = status();
        if (s.waiting > 0 || s.unconfirmed > 0 || s.refused > 0)
            DebugMsg(QStringLiteral("outbox: %1 record(s) waiting, %2 unconfirmed, %3 refused")
                         .arg(s.waiting)
                         .arg(s.unconfirmed)
                         .arg(s.refused));
        checkBounds();
    }, Qt::QueuedConnection);
    sender_ = std::thread([this] { sendLoop(); });
}

Outbox::Submitted Outbox::submit(const QString& operation, const QString& url, int timeoutSeconds,
                                 const Details& details)
{
    Submitted out;
    bool queued = false;
    bool atOnceSending = false;
    qint64 id = 0;
    const QString recordId = newRecordId();
    {
        std::lock_guard lock(mutex_);
        // Behind older waiting records, never ahead of them; one caller sends at a time.
        // A movement's record goes out at once all the same: a customer waits for its
        // answer, and its own id keeps it from being applied twice whatever goes first.
        queued = details.queueOnly || sendingAtOnce_ != 0 || (waiting_ > 0 && !details.movement) || !canSign();
        // Where the back office applies ids once, a record that goes out now is marked
        // as going with its own commit: no second commit before the request.
        atOnceSending = !queued && idempotent_;
        if (durable_ && !storeFaultNow()) {
            Transaction tx(db_);
            id = tx.begun() ? insert(operation, url, timeoutSeconds, details, recordId, atOnceSending ? Sending : Pending)
                            : 0;
            if (id != 0 && details.movement) {
                Movement m = *details.movement;
                m.record = id;
                // A row made now, or one that was waiting for its record (tickets).
                out.movement = m.id != 0 ? (journal::update(db_, m) ? m.id : 0) : journal::insert(db_, m);
                Statement link(db_, "UPDATE records SET movement=? WHERE id=?");
                link.bind(1, out.movement).bind(2, id);
                bool ok = out.movement != 0 && link.run();
                // Queued, its answer will come later: a play decides its coin now.
                if (ok && queued)
                    ok = journal::recordAnswered(db_, id, movement::Sent, options_.offlineAllowance);
                if (!ok)
                    id = 0;
            }
            if (id != 0 && !tx.commit())
                id = 0;
        }
        if (id == 0) {
            storeBroken_ = true;
            out.movement = 0;
        } else {
            if (out.movement != 0)
                journal::load(db_, out.movement, out.row);
            if (queued)
                recountLocked();
            else
                sendingAtOnce_ = id;
        }
    }
    if (id == 0 && details.movement) {
        // A movement that cannot be written does not happen: no charge, no credit goes
        // out for it, and the game is out of service until the store works again.
        JournalMsg(QStringLiteral("journal: %1 cannot be written; not sent: %2").arg(operation, url));
        checkBounds();
        emit statusChanged();
        out.reply.errorCode = HttpOtherFailure;
        out.reply.neverSent = true;
        return out;
    }
    if (id == 0) {
        // The card cannot take the record: send it as a plain request (with its id, so a
        // back office that applies ids once can still tell a repeat), keep the game out
        // of service, and leave its address in the journal so that it can be found.
        JournalMsg(QStringLiteral("outbox: record cannot be stored, sent without a copy: ") + url);
        checkBounds();
        out.reply = transport_(url, timeoutSeconds, nullptr, {}, {{QString::fromLatin1(protocol::kRecordIdHeader), recordId}});
        const Outcome outcome = outcomeOf(out.reply);
        bool held = false;
        {
            std::lock_guard lock(mutex_);
            learnIdempotence(out.reply);
            if (outcome == Outcome::Delivered || outcome == Outcome::Refused) {
                lastAnswerMs_ = epochMs();
            } else {
                // Better held in memory until the store works again than dropped: to be
                // sent again when that cannot apply it twice, else for a technician.
                const bool resend = outcome == Outcome::Retry || idempotent_;
                unstored_.push_back({operation, url, timeoutSeconds, details, recordId, !resend});
                unstored_.back().details.movement = nullptr;
                recountLocked();
                held = resend;
            }
        }
        if (outcome != Outcome::Delivered && outcome != Outcome::Refused)
            JournalMsg(QStringLiteral("outbox: record not delivered and not stored (%1): %2")
                           .arg(held ? QStringLiteral("held in memory until the store works again")
                                     : QStringLiteral("outcome unknown; held in memory as unconfirmed until the store works again"),
                                url));
        if (held)
            wake();
        emit statusChanged();
        return out;
    }
    if (queued) {
        wake();
        if (!details.queueOnly || QThread::currentThread() == thread()) {
            emit statusChanged();
            checkBounds();
        } else {
            notifyLater();
            checkBoundsLater();
        }
        out.reply.errorCode = HttpOtherFailure;
        out.reply.neverSent = true;
        return out;
    }

    out.reply = send(url, timeoutSeconds, nullptr, id, recordId, atOnceSending);
    const Outcome outcome = outcomeOf(out.reply);
    State state = Pending;
    {
        std::lock_guard lock(mutex_);
        sendingAtOnce_ = 0;
        state = settleLocked(id, outcome, out.reply);
        if (out.movement != 0)
            journal::load(db_, out.movement, out.row);
    }
    const int error = out.reply.status != 0 ? out.reply.status : out.reply.errorCode;
    if (state == Pending) {
        DebugMsg(QStringLiteral("outbox: %1 record %2 not recorded by the back office (%3); kept to be sent later")
                     .arg(operation).arg(id).arg(error));
        wake();
    } else if (state == Unconfirmed) {
        JournalMsg(QStringLiteral("outbox: no answer to %1 record %2 (%3); kept as unconfirmed, not sent again")
                       .arg(operation).arg(id).arg(error),
                   LogPriority::Warning);
    } else if (state == Refused) {
        JournalMsg(QStringLiteral("outbox: the back office refused %1 record %2 (%3); kept for staff")
                       .arg(operation).arg(id).arg(error),
                   LogPriority::Warning);
    }
    checkBounds();
    emit statusChanged();
    return out;
}

// The one place the bounds are compared: empty while none is reached (mutex_ held).
static QString boundReachedText(bool storeBroken, int waiting, int unconfirmed, qint64 waitingETickets,
                                const OutboxOptions& options)
{
    if (storeBroken)
        return QStringLiteral("outbox: records cannot be stored; game taken out of service");
    if (unconfirmed >= options.maxUnconfirmed)
        return QStringLiteral("outbox: %1 unconfirmed records (limit %2) need a technician; game taken out of service")
            .arg(unconfirmed)
            .arg(options.maxUnconfirmed);
    if (waiting + unconfirmed >= options.maxRecords || waitingETickets >= options.maxETickets)
        return QStringLiteral("outbox full: %1 records waiting and %2 unconfirmed (limit %3) holding %4 e-tickets "
                              "(limit %5); game taken out of service")
            .arg(waiting)
            .arg(unconfirmed)
            .arg(options.maxRecords)
            .arg(waitingETickets)
            .arg(options.maxETickets);
    return {};
}

void Outbox::checkBounds()
{
    QString why;
    {
        std::lock_guard lock(mutex_);
        why = boundReachedText(storeBroken_, waiting_, unconfirmed_, waitingETickets_, options_);
    }
    if (!why.isEmpty())
        emit boundReached(why);
}

void Outbox::checkBoundsLater()
{
    QMetaObject::invokeMethod(this, [this] { checkBounds(); }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------- any thread

void Outbox::noteAnswer()
{
    bool waiting = false;
    {
        std::lock_guard lock(mutex_);
        lastAnswerMs_ = epochMs();
        waiting = waiting_ > 0;
    }
    // The back office is back: no need to sit out the rest of the pause.
    if (waiting)
        wake();
    notifyLater();
}

void Outbox::noteReply(const HttpReply& reply)
{
    if (reply.idempotent) {
        std::lock_guard lock(mutex_);
        learnIdempotence(reply);
    }
    if (reply.errorCode == HttpOk)
        noteAnswer();
}

Outbox::Status Outbox::status() const
{
    std::lock_guard lock(mutex_);
    Status s;
    s.waiting = waiting_;
    s.unconfirmed = unconfirmed_;
    s.refused = refused_;
    s.waitingETickets = waitingETickets_;
    s.storeBroken = storeBroken_;
    if (lastAnswerMs_ > 0)
        s.lastAnswer = QDateTime::fromMSecsSinceEpoch(lastAnswerMs_);
    return s;
}

bool Outbox::overBounds() const
{
    std::lock_guard lock(mutex_);
    return !boundReachedText(storeBroken_, waiting_, unconfirmed_, waitingETickets_, options_).isEmpty();
}

bool Outbox::durable() const
{
    std::lock_guard lock(mutex_);
    return durable_;
}

bool Outbox::idempotentBackOffice() const
{
    std::lock_guard lock(mutex_);
    return idempotent_;
}

bool Outbox::journalWrite(const std::function<bool(sqlite3*)>& work)
{
    std::lock_guard lock(mutex_);
    if (!durable_ || storeFaultNow()) {
        storeBroken_ = true;
        checkBoundsLater();
        return false;
    }
    Transaction tx(db_);
    if (tx.begun() && work(db_) && tx.commit())
        return true;
    storeBroken_ = true;
    checkBoundsLater();
    return false;
}

Movement Outbox::movement(qint64 id) const
{
    std::lock_guard lock(mutex_);
    Movement m;
    journal::load(db_, id, m);
    return m;
}

namespace {
QList<Outbox::Record> readRecords(sqlite3* db, const QList<Outbox::State>& states)
{
    QList<Outbox::Record> out;
    QByteArray in;
    for (Outbox::State state : states)
        in += (in.isEmpty() ? "" : ",") + QByteArray::number(int(state));
    const QByteArray sql = "SELECT id, operation, url, made_at, attempts, record_id, state, last_error, movement "
                           "FROM records WHERE state IN (" + in + ") ORDER BY id";
    Statement s(db, sql.constData());
    while (s.step() == SQLITE_ROW) {
        Outbox::Record r;
        r.id = s.int64(0);
        r.operation = s.text(1);
        r.url = s.text(2);
        r.madeAt = QDateTime::fromMSecsSinceEpoch(s.int64(3));
        r.attempts = static_cast<int>(s.int64(4));
        r.recordId = s.text(5);
        r.state = static_cast<Outbox::State>(s.int64(6));
        r.lastError = static_cast<int>(s.int64(7));
        r.movement = s.int64(8);
        out.append(r);
    }
    return out;
}
}  // namespace

QList<Outbox::Record> Outbox::unconfirmedRecords() const
{
    std::lock_guard lock(mutex_);
    if (!db_)
        return {};
    return readRecords(db_, {Unconfirmed});
}

double Outbox::pendingCharges(const QString& card) const
{
    std::lock_guard lock(mutex_);
    if (!db_ || card.isEmpty())
        return 0;
    Statement s(db_, "SELECT COALESCE(SUM(charge), 0) FROM records WHERE card=? AND state IN (?,?,?)");
    s.bind(1, card).bind(2, qint64(Pending)).bind(3, qint64(Sending)).bind(4, qint64(Unconfirmed));
    return s.step() == SQLITE_ROW ? s.real(0) : 0;
}

bool Outbox::markReconciled(qint64 id)
{
    bool changed = false;
    qint64 moved = 0;
    {
        std::lock_guard lock(mutex_);
        if (!db_)
            return false;
        Transaction tx(db_);
        Statement s(db_, "UPDATE records SET state=?, settled_at=? WHERE id=? AND state=?");
        s.bind(1, qint64(Reconciled)).bind(2, epochMs()).bind(3, id).bind(4, qint64(Unconfirmed));
        changed = s.run() && sqlite3_changes(db_) == 1;
        if (changed) {
            Statement linked(db_, "SELECT movement FROM records WHERE id=?");
            linked.bind(1, id);
            moved = linked.step() == SQLITE_ROW ? linked.int64(0) : 0;
            if (moved != 0)
                changed = journal::recordAnswered(db_, id, movement::Confirmed, options_.offlineAllowance);
        }
        changed = changed && tx.commit();
        if (changed)
            recountLocked();
    }
    if (changed) {
        notifyLater();
        if (moved != 0)
            answeredLater(moved);
    }
    return changed;
}

bool Outbox::listRecords(const QString& folder, QList<Record>& out, QString* error)
{
    sqlite3* db = RecordStore::open(folder, false, error);
    if (!db)
        return false;
    out = readRecords(db, {Pending, Sending, Unconfirmed, Refused});
    RecordStore::close(db);
    return true;
}

bool Outbox::listMovements(const QString& folder, QList<Movement>& attention, JournalTotals& totals, QString* error)
{
    sqlite3* db = RecordStore::open(folder, false, error);
    if (!db)
        return false;
    attention.clear();
    for (const Movement& m : journal::rows(db, QStringLiteral("1=1")))
        if (m.needsStaff() || m.step == movement::CoinOwed || m.step == movement::Counting)
            attention << m;
    totals = journal::totals(db);
    RecordStore::close(db);
    return true;
}

bool Outbox::settleRecord(const QString& folder, qint64 id, bool resend, QString* error)
{
    sqlite3* db = RecordStore::open(folder, false, error);
    if (!db)
        return false;
    bool ok = false;
    {
        // Statements are finalized before the close below: a connection with a
        // statement still open refuses to close and is never freed.
        Transaction tx(db);
        Statement s(db, "UPDATE records SET state=?, settled_at=? WHERE id=? AND state IN (?,?)");
        s.bind(1, qint64(resend ? Pending : Reconciled)).bind(2, epochMs()).bind(3, id);
        s.bind(4, qint64(Unconfirmed)).bind(5, qint64(Refused));
        ok = s.run() && sqlite3_changes(db) == 1;
        // The back office has it: its movement is confirmed (a play withheld for want
        // of an answer owes its coin from now on). Sent again, it is just on its way.
        if (ok)
            ok = journal::recordAnswered(db, id, resend ? movement::Sent : movement::Confirmed, 0);
        ok = ok && tx.commit();
    }
    if (!ok && error)
        *error = QStringLiteral("record %1 is not an unconfirmed or refused record").arg(id);
    RecordStore::close(db);
    return ok;
}

void Outbox::wake()
{
    {
        std::lock_guard lock(wakeMutex_);
        wakeRequested_ = true;
    }
    wakeSignal_.notify_one();
}

void Outbox::logLater(const QString& line)
{
    QMetaObject::invokeMethod(this, [line] { DebugMsg(line); }, Qt::QueuedConnection);
}

void Outbox::notifyLater()
{
    QMetaObject::invokeMethod(this, [this] { emit statusChanged(); }, Qt::QueuedConnection);
}

void Outbox::answeredLater(qint64 movement)
{
    QMetaObject::invokeMethod(this, [this, movement] { emit movementAnswered(movement); }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------- sender thread

// Runs on the sender thread: the only place waiting records are sent from, so a
// waiting record is never out twice at the same time.
void Outbox::sendLoop()
{
    int failures = 0;
    while (!stopping_) {
        Claimed record;
        bool found = false;
        bool storeBack = false;
        bool broken = false;
        bool idempotent = false;
        int foldInMs = 0;  // the log waits for a quiet spell to be folded
        QList<qint64> answered;
        {
            std::lock_guard lock(mutex_);
            if (storeBroken_ && probeStoreLocked()) {
                storeBroken_ = false;
                storeBack = true;
            }
            // Answers that came while the store was down go in first.
            while (!storeBroken_ && !unsettled_.empty()) {
                const Unsettled u = unsettled_.front();
                unsettled_.pop_front();
                qint64 moved = 0;
                settleLocked(u.id, u.outcome, u.reply, &moved);
                if (storeBroken_)
                    break;  // kept again by settleLocked, for the next try
                if (moved != 0)
                    answered << moved;
            }
            // Records held in memory go into the store next, in the order made.
            while (!storeBroken_ && !unstored_.empty()) {
                const Unstored& u = unstored_.front();
                if (insert(u.operation, u.url, u.timeoutSeconds, u.details, u.recordId,
                           u.unconfirmed ? Unconfirmed : Pending) == 0) {
                    storeBroken_ = true;
                    break;
                }
                unstored_.pop_front();
            }
            broken = storeBroken_;
            // A technician may have settled records from outside meanwhile.
            const int before = waiting_ + unconfirmed_ + refused_;
            recountLocked();
            if (before != waiting_ + unconfirmed_ + refused_)
                notifyLater();
            found = !broken && oldestPending(record);
            idempotent = idempotent_;
            // The log is folded back into the file here, off the customer's path, once
            // it has grown: the commits do not do it themselves (see RecordStore). A
            // play in progress would wait for the fold's syncs on this lock, so the
            // fold waits for a quiet spell.
            if (!broken && walFrames_.load() >= kCheckpointFrames) {
                const qint64 quietMs = Clock::instance().nowMs() - lastCommitMs_.load();
                if ((sendingAtOnce_ == 0 && quietMs >= kCheckpointQuietMs) ||
                    walFrames_.load() >= kCheckpointFramesAnyway) {
                    int frames = 0;
                    int folded = 0;
                    if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &folded) ==
                            SQLITE_OK &&
                        frames == folded)
                        walFrames_ = 0;
                } else {
                    // A record out at once ends with a commit, which wakes this thread.
                    foldInMs = sendingAtOnce_ != 0 ? kCheckpointQuietMs
                                                   : static_cast<int>(std::clamp<qint64>(kCheckpointQuietMs - quietMs, 1,
                                                                                         kCheckpointQuietMs));
                }
            }
        }
        for (qint64 moved : answered)
            answeredLater(moved);
        if (storeBack) {
            logLater(QStringLiteral("outbox: records can be stored again"));
            notifyLater();
        }
        if (!found) {
            // Idle: looks again now and then for records resent from outside, and for
            // a store that works again.
            int pauseMs = std::max(1, broken ? options_.retryFirstMs : options_.retryMaxMs);
            if (foldInMs > 0)
                pauseMs = std::min(pauseMs, foldInMs);
            std::unique_lock lock(wakeMutex_);
            Clock::instance().waitFor(lock, wakeSignal_, pauseMs, [this] { return wakeRequested_ || stopping_; });
            wakeRequested_ = false;
            continue;
        }

        if (!canSign()) {
            // Not yet: waits for the key, the record stays as it is.
            std::unique_lock lock(wakeMutex_);
            Clock::instance().waitFor(lock, wakeSignal_, std::max(1, options_.retryFirstMs),
                                      [this] { return wakeRequested_ || stopping_; });
            wakeRequested_ = false;
            continue;
        }
        const HttpReply reply =
            send(record.url, record.timeoutSeconds, &stopping_, record.id, record.recordId, idempotent);
        const Outcome outcome = outcomeOf(reply);
        int waitingNow = 0;
        State state = Pending;
        qint64 moved = 0;
        {
            std::lock_guard lock(mutex_);
            // Marked at once: a cut before this commit leaves it Sending (see above).
            state = settleLocked(record.id, outcome, reply, &moved);
            waitingNow = waiting_;
        }
        notifyLater();
        if (moved != 0)
            answeredLater(moved);
        const int error = reply.status != 0 ? reply.status : reply.errorCode;
        if (state == Unconfirmed) {
            logLater(QStringLiteral("outbox: no answer to held record %1 (%2); kept as unconfirmed, not sent again")
                         .arg(record.id)
                         .arg(error));
            checkBoundsLater();
        } else if (state == Refused) {
            logLater(QStringLiteral("outbox: the back office refused held record %1 (%2); kept for staff")
                         .arg(record.id)
                         .arg(error));
        }
        if (state != Pending) {
            if (failures > 0 && outcome == Outcome::Delivered)
                logLater(QStringLiteral("outbox: back office reached again; %1 record(s) still waiting").arg(waitingNow));
            failures = 0;
            continue;
        }
        if (stopping_)
            break;
        ++failures;
        const qint64 grown = qint64(std::max(1, options_.retryFirstMs)) << std::min(failures - 1, 20);
        const int pauseMs = static_cast<int>(std::min<qint64>(grown, std::max(1, options_.retryMaxMs)));
        if (failures == 1 || pauseMs < options_.retryMaxMs)
            logLater(QStringLiteral("outbox: back office did not record it (%1); %2 record(s) waiting, next try in %3 ms")
                         .arg(error)
                         .arg(waitingNow)
                         .arg(pauseMs));
        std::unique_lock lock(wakeMutex_);
        Clock::instance().waitFor(lock, wakeSignal_, pauseMs, [this] { return wakeRequested_ || stopping_; });
        wakeRequested_ = false;
    }
}

}  // namespace pellindrow
