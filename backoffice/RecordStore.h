#pragma once
// The reader's durable store: one SQLite file in the outbox folder (WAL, synchronous
// FULL, so a commit is on the card before the caller goes on) that holds the records
// made at the back office (the outbox) and the journal of every movement of money,
// tickets and points on the reader. One file, so that a movement and its record move
// forward in one commit.
//
// The write-ahead log is not folded back into the file by the commits themselves (that
// costs two more syncs at a random commit, a customer's among them): the owner does it
// from its own thread (Outbox's sender) once the log has grown.
//
// Its schema is one numbered list of migrations (below in RecordStore.cpp), applied in
// one transaction when the file is opened and counted in PRAGMA user_version. A file
// made by a newer program is refused, never written. Whoever adds a column adds a step
// at the end of the list; a step never changes once released.
//
// Not thread-safe by itself: every user holds the owner's lock (the outbox's).

#include <QByteArray>
#include <QString>

#include <sqlite3.h>

#include <string>

namespace pellindrow {

class RecordStore {
public:
    static QString fileIn(const QString& folder) { return folder + QStringLiteral("/outbox.sqlite"); }
    // The schema version this program writes.
    static int schemaVersion();

    // Opens the store in `folder` and brings its schema up to date. `create` makes the
    // folder and the file when they are missing (the reader); a technician's command
    // opens only an existing store. Null with `problem` set when it cannot be used.
    static sqlite3* open(const QString& folder, bool create, QString* problem);
    // The same on a file by name (tests open stores of older readers).
    static sqlite3* openFile(const QString& file, bool create, QString* problem);
    // An empty store in memory with the current schema: what queries run on while the
    // card cannot take the real one.
    static sqlite3* openInMemory();
    // Closes a store opened by any of the above, with the statements kept for it; false
    // when a statement of it is still in use (the store then stays open).
    static bool close(sqlite3* db);
};

// One prepared statement. A statement that did not prepare steps as an error. Once
// done with, it is kept, reset, for the next one of the same text on the same store
// (RecordStore::close lets go of them).
class Statement {
public:
    Statement(sqlite3* db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, qint64 value);
    Statement& bind(int index, const QString& value);
    Statement& bindReal(int index, double value);
    int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
    bool run() { return step() == SQLITE_DONE; }
    qint64 int64(int column) const { return sqlite3_column_int64(stmt_, column); }
    double real(int column) const { return sqlite3_column_double(stmt_, column); }
    QString text(int column) const;

private:
    sqlite3* db_;
    std::string sql_;
    sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when it goes without commit(). A commit is
// one sync of the write-ahead log.
class Transaction {
public:
    explicit Transaction(sqlite3* db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool begun() const { return begun_; }
    bool commit();

private:
    sqlite3* db_;
    bool begun_ = false;
    bool done_ = false;
};

// While it lives, commits on `db` are written to the write-ahead log without a sync of
// their own (SQLite's synchronous=NORMAL); the next synced commit, or the log's fold,
// takes them to the disk with it. Made before the Transaction it covers (SQLite keeps
// the setting from being changed inside one) and gone after it.
class UnsyncedCommits {
public:
    explicit UnsyncedCommits(sqlite3* db, bool on);
    ~UnsyncedCommits();
    UnsyncedCommits(const UnsyncedCommits&) = delete;
    UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;

private:
    sqlite3* db_;
    bool on_;
};

}  // namespace pellindrow
