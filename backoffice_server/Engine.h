#pragma once
// How the store reaches its database: a pool of connections (each used by one thread at
// a time), the transactions operator commands and reader records run in, and one
// consistent read of several tables. Opening an Engine brings the database's tables up to
// date (see Schema.h).
//
// SQLite: every change is one IMMEDIATE transaction, and this process's writers queue in
// order on one mutex instead of in SQLite's busy handler (which backs off by sleeping up
// to 100 ms at a time); other processes (an admin command) still meet the busy timeout.
// Commits are synchronous (WAL, synchronous=FULL): when a call returns, its change
// survives a power cut. Reader records that arrive together share one commit: each runs
// in a savepoint of its own, in the order they arrived, and the group is synced once; a
// record's call returns only after its group's commit, and a record that fails is rolled
// back alone.
//
// PostgreSQL: every reader record is a transaction of its own on a connection of its
// own, so records of different cards run side by side (the server groups the syncs of
// commits that arrive together); the rows it reads and then changes are locked (SELECT
// ... FOR UPDATE), and a transaction that loses a race (deadlock, serialization failure,
// a record id stored by another process first) is run again from the start. Operator
// commands take one advisory lock, so they run one at a time across all processes.

#include "backoffice_server/Database.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pellindrow::bo {

class Engine {
public:
    struct Options {
        int busyTimeoutMs = 5000;
        // Unix seconds now; empty: the system clock.
        std::function<std::int64_t()> clock;
    };

    // Opens the database at `address` (a file path or a PostgreSQL connection string) and
    // applies its migrations. Throws StorageError when it cannot be used.
    Engine(std::string address, Options options);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const std::string& address() const { return address_; }
    Dialect dialect() const { return dialect_; }
    std::int64_t now() const;

    // A connection of the pool, given back when the lease ends.
    class Lease {
    public:
        explicit Lease(Engine& engine) : engine_(engine), db_(engine.acquire()) {}
        ~Lease() { engine_.release(std::move(db_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        operator DbConnection&() const { return *db_; }
        DbConnection* operator->() const { return db_.get(); }

    private:
        Engine& engine_;
        std::unique_ptr<DbConnection> db_;
    };

    // Opens connections until the pool holds `count` idle ones, so that the first
    // requests do not wait for them (a PostgreSQL connection is a process to start).
    void openConnections(std::size_t count);

    // Runs `work` on a connection of the pool, outside any transaction of its own.
    void withConnection(const std::function<void(DbConnection&)>& work);
    // An operator command: one write transaction, committed when `work` returns and
    // rolled back when it throws.
    void inTransaction(const std::function<void(DbConnection&)>& work);
    // Every read of `work` sees the database as it was at one moment (on PostgreSQL a
    // REPEATABLE READ transaction), however much is written meanwhile; takes no lock.
    static void inSnapshot(DbConnection& db, const std::function<void()>& work);
    void inSnapshot(const std::function<void(DbConnection&)>& work);

    // A reader record. `work` reads what it decides on (in one flight when it can), then
    // queues its changes in `writes`; they go out with the commit: on PostgreSQL in the
    // same round trip as COMMIT. Returns once the record is durable, or throws what `work`
    // threw, or StorageError when the commit failed; either way nothing of it is stored.
    // On PostgreSQL `reads` starts with the record's BEGIN.
    using RecordWork = std::function<void(DbConnection&, Flight& reads, Flight& writes)>;
    void inRecord(const RecordWork& work);

    // A transaction for a small housekeeping change (forgetting old record ids or
    // nonces) that needs no grouping and no operator lock.
    void inPlainTransaction(const std::function<void(DbConnection&)>& work);

    // The grouped commits of reader records: whether one is in progress, how many records
    // wait for the next, and how many have been made (several records share one when they
    // arrive together).
    struct GroupState {
        bool committing = false;
        std::size_t waiting = 0;
        std::int64_t commits = 0;
    };
    GroupState groupState() const;

private:
    class Transaction;
    struct GroupedWork;
    void inGroup(const RecordWork& work);
    void commitGroup(const std::vector<GroupedWork*>& group);
    void alone(const RecordWork& work);
    std::unique_ptr<DbConnection> acquire();
    void release(std::unique_ptr<DbConnection> db);
    std::unique_ptr<DbConnection> openConnection();

    std::string address_;
    Options options_;
    Dialect dialect_ = Dialect::SQLite;
    std::mutex writeMutex_;        // held for every write transaction of this process (SQLite)
    std::mutex poolMutex_;         // guards idle_
    std::vector<std::unique_ptr<DbConnection>> idle_;  // open connections not in use by any thread
    mutable std::mutex groupMutex_;          // guards pending_, committing_, groupCommits_, GroupedWork::done
    std::condition_variable groupChanged_;   // a group was committed
    std::vector<GroupedWork*> pending_;      // waiting for the next group
    bool committing_ = false;                // a thread is committing a group
    std::int64_t groupCommits_ = 0;
};

}  // namespace pellindrow::bo
