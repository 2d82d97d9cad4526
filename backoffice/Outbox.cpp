#include "backoffice/Outbox.h"

#include "base/Clock.h"
#include "backoffice/HttpClient.h"
#include "protocol/RecordId.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QUuid>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>

// Where a power cut or a kill can strike, and what is found afterwards. A record is
// committed as Pending before anything else happens; it becomes Sending (committed)
// only once the connection to the back office stands, just before the request is
// written, and Delivered, Pending again (503, or an unknown outcome at a back office
// that applies each record id once) or Unconfirmed (committed) as soon as the outcome
// is known.
//
//  1. Before the Pending commit: the record exists only in the caller's memory, as
//     the play or payout that made it does; the caller has not gone on yet.
//  2. Pending (including while connecting, or while waiting between attempts): the
//     back office has not recorded it (never reached, or it said 503), or it applies
//     the record's id once; the next start sends it, oldest first.
//  3. Sending: the request may have gone out, and even have been answered before the
//     next commit. The next start turns it into Unconfirmed, which is never sent again
//     by itself: the worst case is a record a technician has to reconcile, never one
//     applied twice. When the back office was known to apply each record id once, the
//     next start sends it again instead, with the same id.
//  4. Delivered, Unconfirmed or Reconciled: settled; nothing more happens unless a
//     technician sends an unconfirmed record again.
//
// Every commit is synchronous (WAL with synchronous=FULL), so a record the caller has
// gone on from is on the card even if the power goes at once.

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

class Statement {
public:
    Statement(sqlite3* db, const char* sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, qint64 value)
    {
        if (stmt_)
            sqlite3_bind_int64(stmt_, index, value);
        return *this;
    }
    Statement& bind(int index, const QString& value)
    {
        if (stmt_) {
            const QByteArray utf8 = value.toUtf8();
            sqlite3_bind_text(stmt_, index, utf8.constData(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
        }
        return *this;
    }
    Statement& bindReal(int index, double value)
    {
        if (stmt_)
            sqlite3_bind_double(stmt_, index, value);
        return *this;
    }
    int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
    double real(int column) const { return sqlite3_column_double(stmt_, column); }
    bool run() { return step() == SQLITE_DONE; }
    qint64 int64(int column) const { return sqlite3_column_int64(stmt_, column); }
    QString text(int column) const
    {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        return QString::fromUtf8(data, sqlite3_column_bytes(stmt_, column));
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS records("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"  // never reused, so id order is the order made
    " operation TEXT NOT NULL,"
    " url TEXT NOT NULL,"
    " timeout_s INTEGER NOT NULL,"
    " etickets INTEGER NOT NULL DEFAULT 0,"
    " made_at INTEGER NOT NULL,"
    " state INTEGER NOT NULL,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " last_error INTEGER NOT NULL DEFAULT 0,"
    " settled_at INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS records_by_state ON records(state, id);"
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO meta(key, value) VALUES('idempotent', 0), ('probe', 0);";

// Columns added since the first stores; a store of an older reader gets them on open.
// Its records keep an empty id: they were sent without one, so they are never resent
// on the strength of the back office applying ids once.
const char* const kAddedColumns[][2] = {
    {"record_id", "ALTER TABLE records ADD COLUMN record_id TEXT NOT NULL DEFAULT ''"},
    {"card", "ALTER TABLE records ADD COLUMN card TEXT NOT NULL DEFAULT ''"},
    {"charge", "ALTER TABLE records ADD COLUMN charge REAL NOT NULL DEFAULT 0"},
};

bool hasColumn(sqlite3* db, const char* column)
{
    Statement s(db, "SELECT COUNT(*) FROM pragma_table_info('records') WHERE name=?");
    s.bind(1, QString::fromLatin1(column));
    return s.step() == SQLITE_ROW && s.int64(0) > 0;
}

bool addMissingColumns(sqlite3* db)
{
    for (const auto& [column, sql] : kAddedColumns) {
        if (!hasColumn(db, column) && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            return false;
    }
    return true;
}

QString newRecordId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Opens an existing store for a technician's command; null with `error` set if none.
sqlite3* openExisting(const QString& folder, QString* error)
{
    const QString file = folder + QStringLiteral("/outbox.sqlite");
    sqlite3* db = nullptr;
    if (!QFileInfo::exists(file)) {
        if (error)
            *error = QStringLiteral("no outbox at %1").arg(file);
        return nullptr;
    }
    if (sqlite3_open_v2(file.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
            SQLITE_OK ||
        sqlite3_busy_timeout(db, 5000) != SQLITE_OK || sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK ||
        !addMissingColumns(db)) {
        if (error)
            *error = QStringLiteral("outbox %1 cannot be used: %2")
                         .arg(file, QString::fromUtf8(db ? sqlite3_errmsg(db) : "cannot open"));
        sqlite3_close(db);
        return nullptr;
    }
    return db;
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
    sqlite3_close(db_);
}

Outbox::Outcome Outbox::outcomeOf(const HttpReply& reply)
{
    // The status decides whenever one arrived, even if the body was then cut off.
    if (isSuccessStatus(reply.status))
        return Outcome::Delivered;
    // The back office's word for "storage unavailable, nothing was recorded".
    if (reply.status == 503)
        return Outcome::Retry;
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
    const QString file = options_.folder + QStringLiteral("/outbox.sqlite");
    QString problem;
    if (!QDir().mkpath(options_.folder)) {
        problem = QStringLiteral("folder cannot be made");
    } else if (sqlite3_open_v2(file.toUtf8().constData(), &db_,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                               nullptr) != SQLITE_OK ||
               sqlite3_busy_timeout(db_, 5000) != SQLITE_OK || !exec("PRAGMA journal_mode=WAL;") ||
               !exec("PRAGMA synchronous=FULL;") || !exec(kSchema) || !addMissingColumns(db_)) {
        problem = QString::fromUtf8(db_ ? sqlite3_errmsg(db_) : "cannot open");
    }
    if (problem.isEmpty()) {
        durable_ = true;
        return {};
    }
    sqlite3_close(db_);
    db_ = nullptr;
    // Records the reader cannot keep are records it may lose: the game stays out of
    // service rather than take plays on memory alone. The empty store in memory only
    // keeps the queries working.
    sqlite3_open(":memory:", &db_);
    exec(kSchema);
    addMissingColumns(db_);
    durable_ = false;
    storeBroken_ = true;
    return QStringLiteral("outbox: %1 cannot be used (%2); records cannot be stored, game out of service").arg(file, problem);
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

bool Outbox::setState(qint64 id, State state, int errorCode, bool countAttempt)
{
    if (storeFaultNow())
        return false;
    Statement s(db_,
                "UPDATE records SET state=?, last_error=?, attempts=attempts+?, settled_at=? WHERE id=?");
    s.bind(1, qint64(state)).bind(2, qint64(errorCode)).bind(3, qint64(countAttempt ? 1 : 0)).bind(4, epochMs()).bind(5, id);
    return s.run();
}

bool Outbox::pruneDelivered()
{
    Statement prune(db_,
                    "DELETE FROM records WHERE state=?1 AND id <= (SELECT id FROM records WHERE state=?1 "
                    "ORDER BY id DESC LIMIT 1 OFFSET ?2)");
    prune.bind(1, qint64(Delivered)).bind(2, qint64(kDeliveredKept));
    return prune.run();
}

bool Outbox::oldestPending(Claimed& out)
{
    // The record the main thread is sending itself is never the sender's to take.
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
    Statement unconfirmed(db_, "SELECT COUNT(*) FROM records WHERE state=?");
    unconfirmed.bind(1, qint64(Unconfirmed));
    if (unconfirmed.step() == SQLITE_ROW)
        unconfirmed_ = static_cast<int>(unconfirmed.int64(0)) + unstoredUnconfirmed;
}

// Only an answer to a record says how the back office treats record ids; an answer
// without the header from an error page proves nothing either way.
void Outbox::learnIdempotence(const HttpReply& reply)
{
    if (reply.status == 0 || (!reply.idempotent && !isSuccessStatus(reply.status)))
        return;
    if (reply.idempotent == idempotent_)
        return;
    idempotent_ = reply.idempotent;
    Statement s(db_, "UPDATE meta SET value=? WHERE key='idempotent'");
    s.bind(1, qint64(idempotent_ ? 1 : 0));
    s.run();
}

bool Outbox::probeStoreLocked()
{
    if (!durable_ || storeFaultNow())
        return false;
    return exec("UPDATE meta SET value=value+1 WHERE key='probe';");
}

Outbox::State Outbox::settleLocked(qint64 id, Outcome outcome, const HttpReply& reply)
{
    learnIdempotence(reply);
    const int error = reply.status != 0 ? reply.status : reply.errorCode;
    State state = Pending;
    switch (outcome) {
    case Outcome::Delivered:
        state = Delivered;
        lastAnswerMs_ = epochMs();
        ++deliveredSincePrune_;
        break;
    case Outcome::Retry:
        state = Pending;
        break;
    case Outcome::Unknown:
        state = idempotent_ ? Pending : Unconfirmed;
        break;
    }
    if (!setState(id, state, error, true))
        storeBroken_ = true;
    else if (deliveredSincePrune_ >= kPruneEvery && pruneDelivered())
        deliveredSincePrune_ = 0;
    recountLocked();
    return state;
}

HttpReply Outbox::send(const QString& url, int timeoutSeconds, const std::atomic<bool>* cancel, qint64 id,
                       const QString& recordId)
{
    HttpHeaders headers;
    if (!recordId.isEmpty())
        headers.emplace_back(QString::fromLatin1(protocol::kRecordIdHeader), recordId);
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

        Statement idem(db_, "SELECT value FROM meta WHERE key='idempotent'");
        idempotent_ = idem.step() == SQLITE_ROW && idem.int64(0) != 0;

        // Cut off in flight: at a back office that applies each id once, the same id
        // simply goes again; otherwise its outcome is unknown.
        if (idempotent_) {
            Statement again(db_, "UPDATE records SET state=? WHERE state=? AND record_id<>''");
            again.bind(1, qint64(Pending)).bind(2, qint64(Sending));
            if (again.run())
                resent = sqlite3_changes(db_);
        }
        Statement settle(db_, "UPDATE records SET state=?, settled_at=? WHERE state=?");
        settle.bind(1, qint64(Unconfirmed)).bind(2, epochMs()).bind(3, qint64(Sending));
        if (settle.run())
            interrupted = sqlite3_changes(db_);

        pruneDelivered();

        recountLocked();
        Statement last(db_, "SELECT COALESCE(MAX(settled_at), 0) FROM records WHERE state=?");
        last.bind(1, qint64(Delivered));
        if (last.step() == SQLITE_ROW)
            lastAnswerMs_ = last.int64(0);
    }
    // Reported from the event loop, so that whoever owns the outbox has connected its
    // hooks by then (the application object starts it while it is being built).
    QMetaObject::invokeMethod(this, [this, interrupted, resent, storeProblem] {
        if (!storeProblem.isEmpty() && onJournal)
            onJournal(storeProblem);
        if (onLog) {
            if (resent > 0)
                onLog(QStringLiteral("outbox: %1 record(s) cut off in flight by the last stop go out again with their ids")
                          .arg(resent));
            if (interrupted > 0)
                onLog(QStringLiteral("outbox: %1 record(s) cut off in flight by the last stop kept as unconfirmed")
                          .arg(interrupted));
            const Status s = status();
            if (s.waiting > 0 || s.unconfirmed > 0)
                onLog(QStringLiteral("outbox: %1 record(s) waiting, %2 unconfirmed").arg(s.waiting).arg(s.unconfirmed));
        }
        checkBounds();
    }, Qt::QueuedConnection);
    sender_ = std::thread([this] { sendLoop(); });
}

HttpReply Outbox::submit(const QString& operation, const QString& url, int timeoutSeconds, const Details& details)
{
    bool queued = false;
    qint64 id = 0;
    const QString recordId = newRecordId();
    {
        std::lock_guard lock(mutex_);
        // Behind older waiting records, never ahead of them.
        queued = waiting_ > 0;
        id = insert(operation, url, timeoutSeconds, details, recordId);
        if (id == 0) {
            storeBroken_ = true;
        } else if (queued) {
            recountLocked();
        } else {
            sendingAtOnce_ = id;
        }
    }
    if (id == 0) {
        // The card cannot take the record: send it as a plain request (with its id, so a
        // back office that applies ids once can still tell a repeat), keep the game out
        // of service, and leave its address in the journal so that it can be found.
        if (onJournal)
            onJournal(QStringLiteral("outbox: record cannot be stored, sent without a copy: ") + url);
        checkBounds();
        const HttpReply reply =
            transport_(url, timeoutSeconds, nullptr, {}, {{QString::fromLatin1(protocol::kRecordIdHeader), recordId}});
        const Outcome outcome = outcomeOf(reply);
        bool held = false;
        {
            std::lock_guard lock(mutex_);
            learnIdempotence(reply);
            if (outcome == Outcome::Delivered) {
                lastAnswerMs_ = epochMs();
            } else {
                // Better held in memory until the store works again than dropped: to be
                // sent again when that cannot apply it twice, else for a technician.
                const bool resend = outcome == Outcome::Retry || idempotent_;
                unstored_.push_back({operation, url, timeoutSeconds, details, recordId, !resend});
                recountLocked();
                held = resend;
            }
        }
        if (outcome != Outcome::Delivered && onJournal)
            onJournal(QStringLiteral("outbox: record not delivered and not stored (%1): %2")
                          .arg(held ? QStringLiteral("held in memory until the store works again")
                                    : QStringLiteral("outcome unknown; held in memory as unconfirmed until the store works again"),
                               url));
        if (held)
            wake();
        emit statusChanged();
        return reply;
    }
    if (queued) {
        wake();
        emit statusChanged();
        checkBounds();
        HttpReply held;
        held.errorCode = HttpOtherFailure;
        held.neverSent = true;
        return held;
    }

    const HttpReply reply = send(url, timeoutSeconds, nullptr, id, recordId);
    const Outcome outcome = outcomeOf(reply);
    State state = Pending;
    {
        std::lock_guard lock(mutex_);
        sendingAtOnce_ = 0;
        state = settleLocked(id, outcome, reply);
    }
    if (state == Pending) {
        if (onLog)
            onLog(QStringLiteral("outbox: %1 record %2 not recorded by the back office (%3); kept to be sent later")
                      .arg(operation).arg(id).arg(reply.status != 0 ? reply.status : reply.errorCode));
        wake();
    } else if (state == Unconfirmed && onLog) {
        onLog(QStringLiteral("outbox: no answer to %1 record %2 (%3); kept as unconfirmed, not sent again")
                  .arg(operation).arg(id).arg(reply.status != 0 ? reply.status : reply.errorCode));
    }
    checkBounds();
    emit statusChanged();
    return reply;
}

void Outbox::checkBounds()
{
    QString why;
    {
        std::lock_guard lock(mutex_);
        if (storeBroken_) {
            why = QStringLiteral("outbox: records cannot be stored; game taken out of service");
        } else if (unconfirmed_ >= options_.maxUnconfirmed) {
            why = QStringLiteral("outbox: %1 unconfirmed records (limit %2) need a technician; game taken out of service")
                      .arg(unconfirmed_)
                      .arg(options_.maxUnconfirmed);
        } else if (waiting_ + unconfirmed_ >= options_.maxRecords || waitingETickets_ >= options_.maxETickets) {
            why = QStringLiteral("outbox full: %1 records waiting and %2 unconfirmed (limit %3) holding %4 e-tickets "
                                 "(limit %5); game taken out of service")
                      .arg(waiting_)
                      .arg(unconfirmed_)
                      .arg(options_.maxRecords)
                      .arg(waitingETickets_)
                      .arg(options_.maxETickets);
        }
    }
    if (!why.isEmpty() && onBoundReached)
        onBoundReached(why);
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
    s.waitingETickets = waitingETickets_;
    s.storeBroken = storeBroken_;
    if (lastAnswerMs_ > 0)
        s.lastAnswer = QDateTime::fromMSecsSinceEpoch(lastAnswerMs_);
    return s;
}

bool Outbox::overBounds() const
{
    std::lock_guard lock(mutex_);
    return storeBroken_ || unconfirmed_ >= options_.maxUnconfirmed || waiting_ + unconfirmed_ >= options_.maxRecords ||
           waitingETickets_ >= options_.maxETickets;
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

namespace {
QList<Outbox::Record> readRecords(sqlite3* db, const char* where)
{
    QList<Outbox::Record> out;
    const QByteArray sql = QByteArray("SELECT id, operation, url, made_at, attempts, record_id, state, last_error "
                                      "FROM records WHERE ") +
                           where + " ORDER BY id";
    Statement s(db, sql.constData());
    while (s.step() == SQLITE_ROW) {
        Outbox::Record r;
        r.id = s.int64(0);
        r.operation = s.text(1);
        r.url = s.text(2);
        r.madeAt = QDateTime::fromMSecsSinceEpoch(s.int64(3));
        r.attempts = static_cast<int>(s.int64(4));
        r.recordId = s.text(5);
        r.unconfirmed = s.int64(6) == 3;
        r.lastError = static_cast<int>(s.int64(7));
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
    return readRecords(db_, "state=3");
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
    {
        std::lock_guard lock(mutex_);
        if (!db_)
            return false;
        Statement s(db_, "UPDATE records SET state=?, settled_at=? WHERE id=? AND state=?");
        s.bind(1, qint64(Reconciled)).bind(2, epochMs()).bind(3, id).bind(4, qint64(Unconfirmed));
        changed = s.run() && sqlite3_changes(db_) == 1;
        if (changed)
            recountLocked();
    }
    if (changed)
        notifyLater();
    return changed;
}

bool Outbox::listRecords(const QString& folder, QList<Record>& out, QString* error)
{
    sqlite3* db = openExisting(folder, error);
    if (!db)
        return false;
    static_assert(Pending == 0 && Unconfirmed == 3);
    out = readRecords(db, "state IN (0, 3)");
    sqlite3_close(db);
    return true;
}

bool Outbox::settleRecord(const QString& folder, qint64 id, bool resend, QString* error)
{
    sqlite3* db = openExisting(folder, error);
    if (!db)
        return false;
    bool ok = false;
    {
        // Finalized before the close below: a connection with a statement still open
        // refuses to close and is never freed.
        Statement s(db, "UPDATE records SET state=?, settled_at=? WHERE id=? AND state=?");
        s.bind(1, qint64(resend ? Pending : Reconciled)).bind(2, epochMs()).bind(3, id).bind(4, qint64(Unconfirmed));
        ok = s.run() && sqlite3_changes(db) == 1;
    }
    if (!ok && error)
        *error = QStringLiteral("record %1 is not an unconfirmed record").arg(id);
    sqlite3_close(db);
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
    QMetaObject::invokeMethod(this, [this, line] {
        if (onLog)
            onLog(line);
    }, Qt::QueuedConnection);
}

void Outbox::notifyLater()
{
    QMetaObject::invokeMethod(this, [this] { emit statusChanged(); }, Qt::QueuedConnection);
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
        {
            std::lock_guard lock(mutex_);
            if (storeBroken_ && probeStoreLocked()) {
                storeBroken_ = false;
                storeBack = true;
            }
            // Records held in memory go into the store first, in the order made.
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
            const int before = waiting_ + unconfirmed_;
            recountLocked();
            if (before != waiting_ + unconfirmed_)
                notifyLater();
            found = !broken && oldestPending(record);
        }
        if (storeBack) {
            logLater(QStringLiteral("outbox: records can be stored again"));
            notifyLater();
        }
        if (!found) {
            // Idle: looks again now and then for records resent from outside, and for
            // a store that works again.
            const int pauseMs = std::max(1, broken ? options_.retryFirstMs : options_.retryMaxMs);
            std::unique_lock lock(wakeMutex_);
            Clock::instance().waitFor(lock, wakeSignal_, pauseMs, [this] { return wakeRequested_ || stopping_; });
            wakeRequested_ = false;
            continue;
        }

        const HttpReply reply = send(record.url, record.timeoutSeconds, &stopping_, record.id, record.recordId);
        const Outcome outcome = outcomeOf(reply);
        int waitingNow = 0;
        State state = Pending;
        {
            std::lock_guard lock(mutex_);
            // Marked at once: a cut before this commit leaves it Sending (see above).
            state = settleLocked(record.id, outcome, reply);
            waitingNow = waiting_;
        }
        notifyLater();
        if (state == Unconfirmed) {
            logLater(QStringLiteral("outbox: no answer to held record %1 (%2); kept as unconfirmed, not sent again")
                         .arg(record.id)
                         .arg(reply.status != 0 ? reply.status : reply.errorCode));
            checkBoundsLater();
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
                         .arg(reply.status != 0 ? reply.status : reply.errorCode)
                         .arg(waitingNow)
                         .arg(pauseMs));
        std::unique_lock lock(wakeMutex_);
        Clock::instance().waitFor(lock, wakeSignal_, pauseMs, [this] { return wakeRequested_ || stopping_; });
        wakeRequested_ = false;
    }
}

qint64 Outbox::lastRecordId() const
{
    std::lock_guard lock(mutex_);
    if (!db_)
        return 0;
    Statement s(db_, "SELECT COALESCE(MAX(id), 0) FROM records");
    return s.step() == SQLITE_ROW ? s.int64(0) : 0;
}

bool Outbox::hasRecordAfter(qint64 id, const QString& url) const
{
    std::lock_guard lock(mutex_);
    if (!db_)
        return false;
    Statement s(db_, "SELECT 1 FROM records WHERE id>? AND url=? LIMIT 1");
    s.bind(1, id).bind(2, url);
    return s.step() == SQLITE_ROW;
}

}  // namespace pellindrow
