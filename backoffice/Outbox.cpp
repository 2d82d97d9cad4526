#include "backoffice/Outbox.h"

#include "app/Clock.h"
#include "backoffice/HttpClient.h"

#include <QDir>
#include <QMetaObject>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>

// Where a power cut or a kill can strike, and what is found afterwards. A record is
// committed as Pending before anything else happens; it becomes Sending (committed)
// only once the connection to the back office stands, just before the request is
// written, and Delivered or Unconfirmed (committed) as soon as the outcome is known.
//
//  1. Before the Pending commit: the record exists only in the caller's memory, as
//     the play or payout that made it does; the caller has not gone on yet.
//  2. Pending (including while connecting, or while waiting between attempts): the
//     request cannot have reached the back office; the next start sends it, oldest
//     first.
//  3. Sending: the request may have gone out, and even have been answered before the
//     Delivered commit. The next start turns it into Unconfirmed, which is never sent
//     again by itself: the worst case is a record a technician has to reconcile,
//     never one applied twice.
//  4. Delivered or Unconfirmed: settled; nothing more happens.
//
// Every commit is synchronous (WAL with synchronous=FULL), so a record the caller has
// gone on from is on the card even if the power goes at once.

namespace pellindrow {
namespace {

qint64 epochMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Delivered records kept for a look back; older ones are dropped at start.
constexpr int kDeliveredKept = 1000;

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
    int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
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
    "CREATE INDEX IF NOT EXISTS records_by_state ON records(state, id);";

}  // namespace

Outbox::Outbox(OutboxOptions options, OutboxTransport transport, QObject* parent)
    : QObject(parent), options_(std::move(options)), transport_(std::move(transport))
{
    if (!transport_) {
        transport_ = [](const QString& url, int timeoutSeconds, const std::atomic<bool>* cancel,
                        const std::function<bool()>& beforeSend) {
            return httpGet(url, timeoutSeconds, cancel, beforeSend);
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
    if (reply.errorCode == HttpOk)
        return Outcome::Answered;
    return reply.neverSent ? Outcome::NeverSent : Outcome::Unknown;
}

// ---------------------------------------------------------------- store

bool Outbox::exec(const char* sql)
{
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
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
               !exec("PRAGMA journal_mode=WAL;") || !exec("PRAGMA synchronous=FULL;") || !exec(kSchema)) {
        problem = QString::fromUtf8(db_ ? sqlite3_errmsg(db_) : "cannot open");
    }
    if (problem.isEmpty()) {
        durable_ = true;
        return {};
    }
    sqlite3_close(db_);
    db_ = nullptr;
    // Better kept in memory than dropped: records still wait for the back office,
    // they just do not survive a restart.
    sqlite3_open(":memory:", &db_);
    exec(kSchema);
    durable_ = false;
    return QStringLiteral("outbox: %1 cannot be used (%2); records are kept in memory only").arg(file, problem);
}

qint64 Outbox::insert(const QString& operation, const QString& url, int timeoutSeconds, qint64 etickets,
                      State state)
{
    Statement s(db_,
                "INSERT INTO records(operation, url, timeout_s, etickets, made_at, state) VALUES(?,?,?,?,?,?)");
    s.bind(1, operation).bind(2, url).bind(3, qint64(timeoutSeconds)).bind(4, etickets).bind(5, epochMs()).bind(6, qint64(state));
    return s.run() ? sqlite3_last_insert_rowid(db_) : 0;
}

bool Outbox::setState(qint64 id, State state, int errorCode, bool countAttempt)
{
    Statement s(db_,
                "UPDATE records SET state=?, last_error=?, attempts=attempts+?, settled_at=? WHERE id=?");
    s.bind(1, qint64(state)).bind(2, qint64(errorCode)).bind(3, qint64(countAttempt ? 1 : 0)).bind(4, epochMs()).bind(5, id);
    return s.run();
}

bool Outbox::oldestPending(Claimed& out)
{
    // The record the main thread is sending itself is never the sender's to take.
    Statement pick(db_,
                   "SELECT id, url, timeout_s, etickets FROM records WHERE state=? AND id<>? ORDER BY id LIMIT 1");
    pick.bind(1, qint64(Pending)).bind(2, sendingAtOnce_);
    if (pick.step() != SQLITE_ROW)
        return false;
    out.id = pick.int64(0);
    out.url = pick.text(1);
    out.timeoutSeconds = static_cast<int>(pick.int64(2));
    out.etickets = pick.int64(3);
    return true;
}

bool Outbox::markSending(qint64 id)
{
    std::lock_guard lock(mutex_);
    Statement s(db_, "UPDATE records SET state=? WHERE id=? AND state=?");
    s.bind(1, qint64(Sending)).bind(2, id).bind(3, qint64(Pending));
    return s.run() && sqlite3_changes(db_) == 1;
}

// ---------------------------------------------------------------- main thread

void Outbox::start()
{
    int interrupted = 0;
    QString storeProblem;
    {
        std::lock_guard lock(mutex_);
        storeProblem = openStore();

        Statement settle(db_, "UPDATE records SET state=?, settled_at=? WHERE state=?");
        settle.bind(1, qint64(Unconfirmed)).bind(2, epochMs()).bind(3, qint64(Sending));
        if (settle.run())
            interrupted = sqlite3_changes(db_);

        Statement prune(db_,
                        "DELETE FROM records WHERE state=?1 AND id <= (SELECT id FROM records WHERE state=?1 "
                        "ORDER BY id DESC LIMIT 1 OFFSET ?2)");
        prune.bind(1, qint64(Delivered)).bind(2, qint64(kDeliveredKept));
        prune.run();

        Statement waiting(db_, "SELECT COUNT(*), COALESCE(SUM(etickets), 0) FROM records WHERE state=?");
        waiting.bind(1, qint64(Pending));
        if (waiting.step() == SQLITE_ROW) {
            waiting_ = static_cast<int>(waiting.int64(0));
            waitingETickets_ = waiting.int64(1);
        }
        Statement unconfirmed(db_, "SELECT COUNT(*) FROM records WHERE state=?");
        unconfirmed.bind(1, qint64(Unconfirmed));
        if (unconfirmed.step() == SQLITE_ROW)
            unconfirmed_ = static_cast<int>(unconfirmed.int64(0));
        Statement last(db_, "SELECT COALESCE(MAX(settled_at), 0) FROM records WHERE state=?");
        last.bind(1, qint64(Delivered));
        if (last.step() == SQLITE_ROW)
            lastAnswerMs_ = last.int64(0);
    }
    // Reported from the event loop, so that whoever owns the outbox has connected its
    // hooks by then (the application object starts it while it is being built).
    QMetaObject::invokeMethod(this, [this, interrupted, storeProblem] {
        if (onLog) {
            if (!storeProblem.isEmpty())
                onLog(storeProblem);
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

HttpReply Outbox::submit(const QString& operation, const QString& url, int timeoutSeconds, qint64 etickets)
{
    bool queued = false;
    qint64 id = 0;
    {
        std::lock_guard lock(mutex_);
        // Behind older waiting records, never ahead of them.
        queued = waiting_ > 0;
        id = insert(operation, url, timeoutSeconds, etickets, Pending);
        if (id != 0 && queued) {
            ++waiting_;
            waitingETickets_ += etickets;
        } else if (id != 0) {
            sendingAtOnce_ = id;
        }
    }
    if (id == 0) {
        // The card cannot take the record: send it as a plain request, and keep its
        // address in the log so that it can be found if that fails too.
        if (onLog)
            onLog(QStringLiteral("outbox: record cannot be stored, sent without a copy: ") + url);
        if (onBoundReached)
            onBoundReached(QStringLiteral("outbox: records cannot be stored; game taken out of service"));
        const HttpReply reply = transport_(url, timeoutSeconds, nullptr, {});
        if (reply.errorCode == HttpOk)
            noteAnswer();
        else if (onLog)
            onLog(QStringLiteral("outbox: record not delivered and not stored: ") + url);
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

    const HttpReply reply = transport_(url, timeoutSeconds, nullptr, [this, id] { return markSending(id); });
    const Outcome outcome = outcomeOf(reply);
    {
        std::lock_guard lock(mutex_);
        sendingAtOnce_ = 0;
        switch (outcome) {
        case Outcome::Answered:
            setState(id, Delivered, HttpOk, true);
            lastAnswerMs_ = epochMs();
            break;
        case Outcome::NeverSent:
            setState(id, Pending, reply.errorCode, true);
            ++waiting_;
            waitingETickets_ += etickets;
            break;
        case Outcome::Unknown:
            setState(id, Unconfirmed, reply.errorCode, true);
            ++unconfirmed_;
            break;
        }
    }
    if (outcome == Outcome::NeverSent) {
        if (onLog)
            onLog(QStringLiteral("outbox: back office not reached (%1); %2 record %3 kept to be sent later")
                      .arg(reply.errorCode).arg(operation).arg(id));
        wake();
        checkBounds();
    } else if (outcome == Outcome::Unknown && onLog) {
        onLog(QStringLiteral("outbox: no answer to %1 record %2 (%3); kept as unconfirmed, not sent again")
                  .arg(operation).arg(id).arg(reply.errorCode));
    }
    emit statusChanged();
    return reply;
}

void Outbox::checkBounds()
{
    int waiting = 0;
    qint64 etickets = 0;
    {
        std::lock_guard lock(mutex_);
        if (waiting_ < options_.maxRecords && waitingETickets_ < options_.maxETickets)
            return;
        waiting = waiting_;
        etickets = waitingETickets_;
    }
    if (onBoundReached)
        onBoundReached(QStringLiteral("outbox full: %1 records (limit %2) holding %3 e-tickets (limit %4) wait for "
                                      "the back office; game taken out of service")
                           .arg(waiting)
                           .arg(options_.maxRecords)
                           .arg(etickets)
                           .arg(options_.maxETickets));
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

Outbox::Status Outbox::status() const
{
    std::lock_guard lock(mutex_);
    Status s;
    s.waiting = waiting_;
    s.unconfirmed = unconfirmed_;
    s.waitingETickets = waitingETickets_;
    if (lastAnswerMs_ > 0)
        s.lastAnswer = QDateTime::fromMSecsSinceEpoch(lastAnswerMs_);
    return s;
}

bool Outbox::overBounds() const
{
    std::lock_guard lock(mutex_);
    return waiting_ >= options_.maxRecords || waitingETickets_ >= options_.maxETickets;
}

bool Outbox::durable() const
{
    std::lock_guard lock(mutex_);
    return durable_;
}

QList<Outbox::Record> Outbox::unconfirmedRecords() const
{
    std::lock_guard lock(mutex_);
    QList<Record> out;
    if (!db_)
        return out;
    Statement s(db_, "SELECT id, operation, url, made_at, attempts FROM records WHERE state=? ORDER BY id");
    s.bind(1, qint64(Unconfirmed));
    while (s.step() == SQLITE_ROW)
        out.append({s.int64(0), s.text(1), s.text(2), QDateTime::fromMSecsSinceEpoch(s.int64(3)),
                    static_cast<int>(s.int64(4))});
    return out;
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
            --unconfirmed_;
    }
    if (changed)
        notifyLater();
    return changed;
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
        {
            std::lock_guard lock(mutex_);
            found = oldestPending(record);
        }
        if (!found) {
            std::unique_lock lock(wakeMutex_);
            wakeSignal_.wait(lock, [this] { return wakeRequested_ || stopping_; });
            wakeRequested_ = false;
            continue;
        }

        const HttpReply reply =
            transport_(record.url, record.timeoutSeconds, &stopping_, [this, &record] { return markSending(record.id); });
        const Outcome outcome = outcomeOf(reply);
        int waitingNow = 0;
        {
            std::lock_guard lock(mutex_);
            switch (outcome) {
            case Outcome::Answered:
                // Marked at once: a cut before this commit leaves it Sending (see above).
                setState(record.id, Delivered, HttpOk, true);
                lastAnswerMs_ = epochMs();
                --waiting_;
                waitingETickets_ -= record.etickets;
                break;
            case Outcome::NeverSent:
                setState(record.id, Pending, reply.errorCode, true);
                break;
            case Outcome::Unknown:
                setState(record.id, Unconfirmed, reply.errorCode, true);
                --waiting_;
                waitingETickets_ -= record.etickets;
                ++unconfirmed_;
                break;
            }
            waitingNow = waiting_;
        }
        notifyLater();

        if (outcome == Outcome::Unknown)
            logLater(QStringLiteral("outbox: no answer to held record %1 (%2); kept as unconfirmed, not sent again")
                         .arg(record.id)
                         .arg(reply.errorCode));
        if (outcome != Outcome::NeverSent) {
            if (failures > 0 && outcome == Outcome::Answered)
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
            logLater(QStringLiteral("outbox: back office not reached (%1); %2 record(s) waiting, next try in %3 ms")
                         .arg(reply.errorCode)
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
