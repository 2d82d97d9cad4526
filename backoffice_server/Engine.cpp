#include "backoffice_server/Engine.h"

#include "backoffice_server/DeviceProof.h"
#include "backoffice_server/Schema.h"

namespace pellindrow::bo {

// Rolls back unless committed, so an exception anywhere inside leaves nothing behind.
//
// SQLite: IMMEDIATE takes the write lock at once, and `writers` queues this process's
// writers in order. PostgreSQL: several processes write at once; what a transaction
// reads and then changes is locked row by row (forUpdate), and operator commands also
// take one advisory lock so that two of them (say two `card add` of one new card) run
// one after the other, as they do on SQLite.
class Engine::Transaction {
public:
    enum class Kind { Operator, Plain };
    Transaction(DbConnection& db, std::mutex& writers, Kind kind) : db_(db)
    {
        if (db.dialect() == Dialect::SQLite) {
            lock_ = std::unique_lock(writers);
            db_.exec("BEGIN IMMEDIATE");
        } else {
            db_.exec(kind == Kind::Operator ? "BEGIN; SELECT pg_advisory_xact_lock(7412017)" : "BEGIN");
        }
    }
    ~Transaction()
    {
        if (!committed_) {
            try {
                if (db_.inTransaction())
                    db_.exec("ROLLBACK");
            } catch (...) {
            }
        }
    }
    void commit()
    {
        db_.exec("COMMIT");
        committed_ = true;
    }

private:
    std::unique_lock<std::mutex> lock_;
    DbConnection& db_;
    bool committed_ = false;
};

namespace {

void rollBackQuietly(DbConnection& db)
{
    try {
        if (db.inTransaction())
            db.exec("ROLLBACK");
    } catch (...) {
    }
}

}  // namespace

Engine::Engine(std::string address, Options options) : address_(std::move(address)), options_(std::move(options))
{
    dialect_ = isPostgresAddress(address_) ? Dialect::PostgreSQL : Dialect::SQLite;
    Lease db(*this);
    if (dialect_ == Dialect::SQLite) {
        Statement mode(db, "PRAGMA journal_mode=WAL");
        if (!mode.step() || mode.text(0) != "wal")
            throw StorageError(address_ + ": the database cannot use write-ahead logging");
    }
    std::lock_guard writers(writeMutex_);
    migrateSchema(db, redactedAddress(address_));
}

Engine::~Engine() = default;

std::int64_t Engine::now() const { return options_.clock ? options_.clock() : unixNow(); }

std::unique_ptr<DbConnection> Engine::openConnection()
{
    if (dialect_ == Dialect::PostgreSQL)
        return openPostgres(address_, options_.busyTimeoutMs);
    return openSqlite(address_, options_.busyTimeoutMs);
}

std::unique_ptr<DbConnection> Engine::acquire()
{
    {
        std::lock_guard lock(poolMutex_);
        if (!idle_.empty()) {
            auto db = std::move(idle_.back());
            idle_.pop_back();
            return db;
        }
    }
    return openConnection();
}

void Engine::release(std::unique_ptr<DbConnection> db)
{
    // A connection whose server went away is dropped; the next request opens a new one.
    if (!db || !db->healthy())
        return;
    std::lock_guard lock(poolMutex_);
    idle_.push_back(std::move(db));
}

void Engine::openConnections(std::size_t count)
{
    std::vector<std::unique_ptr<DbConnection>> opened;
    {
        std::lock_guard lock(poolMutex_);
        if (idle_.size() >= count)
            return;
        count -= idle_.size();
    }
    for (std::size_t i = 0; i < count; ++i)
        opened.push_back(openConnection());
    std::lock_guard lock(poolMutex_);
    for (auto& db : opened)
        idle_.push_back(std::move(db));
}

void Engine::withConnection(const std::function<void(DbConnection&)>& work)
{
    Lease db(*this);
    work(db);
}

void Engine::inTransaction(const std::function<void(DbConnection&)>& work)
{
    Lease db(*this);
    Transaction tx(db, writeMutex_, Transaction::Kind::Operator);
    work(db);
    tx.commit();
}

void Engine::inPlainTransaction(const std::function<void(DbConnection&)>& work)
{
    Lease db(*this);
    Transaction tx(db, writeMutex_, Transaction::Kind::Plain);
    work(db);
    tx.commit();
}

void Engine::inSnapshot(DbConnection& db, const std::function<void()>& work)
{
    // SQLite: a deferred transaction reads one snapshot from its first read on (WAL).
    db.exec(db.dialect() == Dialect::PostgreSQL ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" : "BEGIN");
    try {
        work();
    } catch (...) {
        rollBackQuietly(db);
        throw;
    }
    db.exec("COMMIT");
}

void Engine::inSnapshot(const std::function<void(DbConnection&)>& work)
{
    Lease db(*this);
    inSnapshot(db, [&] { work(db); });
}

// ---- reader records -----------------------------------------------------------------------

// What a power cut leaves of a grouped commit:
//
//   cut before COMMIT reaches the disk   no record of the group, no kept answer; no reader
//                                        was answered, so each resends (a repeat of its
//                                        record id then applies it, once)
//   cut after the sync                   every record of the group with its kept answer;
//                                        some readers may not have been answered yet, and
//                                        their resend gets the kept answer
//
// A record and its kept answer are written in one savepoint, so one never exists without
// the other.
struct Engine::GroupedWork {
    const RecordWork* work;
    std::exception_ptr error;
    bool done = false;
};

void Engine::inRecord(const RecordWork& work)
{
    if (dialect_ == Dialect::PostgreSQL)
        alone(work);
    else
        inGroup(work);
}

void Engine::inGroup(const RecordWork& work)
{
    GroupedWork mine{&work, nullptr, false};
    std::unique_lock lock(groupMutex_);
    pending_.push_back(&mine);
    // Whoever finds no commit in progress commits everything pending, its own work
    // included; work arriving meanwhile waits for the next group. So a lone record is
    // committed at once, and under load each sync carries the records that queued while
    // the previous one ran.
    while (!mine.done) {
        if (committing_) {
            groupChanged_.wait(lock);
            continue;
        }
        committing_ = true;
        std::vector<GroupedWork*> group;
        group.swap(pending_);
        lock.unlock();
        commitGroup(group);
        lock.lock();
        committing_ = false;
        ++groupCommits_;
        for (GroupedWork* member : group)
            member->done = true;
        groupChanged_.notify_all();
    }
    if (mine.error)
        std::rethrow_exception(mine.error);
}

// Runs on the thread that commits the group. Never throws: every failure is handed to the
// work it concerns, and a failed commit to all of them.
void Engine::commitGroup(const std::vector<GroupedWork*>& group)
{
    try {
        Lease db(*this);
        Transaction tx(db, writeMutex_, Transaction::Kind::Plain);
        for (GroupedWork* member : group) {
            db->exec("SAVEPOINT record");
            try {
                {
                    // Ended before the release: a statement still stepping (an INSERT
                    // ... RETURNING read to its first row) would keep SQLite from it.
                    Flight reads(db), writes(db);
                    (*member->work)(db, reads, writes);
                    if (!reads.sent())
                        reads.send();
                    writes.send();
                }
                db->exec("RELEASE record");
            } catch (...) {
                member->error = std::current_exception();
                // Some errors (a full disk, an I/O error) end the whole transaction: then
                // the records before this one are gone too, and the group fails.
                if (!db->inTransaction())
                    throw StorageError("the transaction was rolled back, nothing was stored");
                db->exec("ROLLBACK TO record; RELEASE record");
            }
        }
        tx.commit();
    } catch (...) {
        const auto error = std::current_exception();
        for (GroupedWork* member : group)
            if (!member->error)
                member->error = error;
    }
}

// PostgreSQL: BEGIN goes out with the record's reads and COMMIT with its writes, so a
// record costs two round trips: the reads it decides on (its row locks taken), then its
// changes with the commit. A transaction that lost a race is run again from the start.
void Engine::alone(const RecordWork& work)
{
    constexpr int kAttempts = 20;
    for (int attempt = 1;; ++attempt) {
        Lease db(*this);
        try {
            Flight reads(db), writes(db);
            reads.add("BEGIN");
            work(db, reads, writes);
            if (!reads.sent())
                reads.send();
            writes.add("COMMIT");
            writes.send();
            std::lock_guard lock(groupMutex_);
            ++groupCommits_;
            return;
        } catch (const RetryableError&) {
            rollBackQuietly(db);
            if (attempt == kAttempts)
                throw StorageError("the database kept meeting concurrent changes, nothing was stored");
        } catch (...) {
            rollBackQuietly(db);
            throw;
        }
    }
}

Engine::GroupState Engine::groupState() const
{
    std::lock_guard lock(groupMutex_);
    return {committing_, pending_.size(), groupCommits_};
}

}  // namespace pellindrow::bo
