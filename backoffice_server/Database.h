#pragma once
// The thin seam between the Store and the database it runs on: a connection that prepares
// statements, binds values, steps through rows and runs plain commands. The Store writes
// one SQL text for both databases, with `?1`-style placeholders; the PostgreSQL side turns
// them into `$1`. Where the two dialects differ (schema, locking, the start of a
// transaction) the Store asks dialect() and keeps the difference next to the query.
//
// Statements that do not need each other's results go out together (a Flight): on
// PostgreSQL in one round trip to the server (libpq's pipeline mode), on SQLite one after
// the other in this process, where a round trip costs nothing.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellindrow::bo {

// Bad input from an operator or a reader. The message says what is wrong; nothing changed.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The database could not do what was asked (still locked after the busy timeout, disk
// full, unreadable file, server gone). The transaction was rolled back; nothing changed.
struct StorageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The transaction lost a race with another one (a serialization failure, a deadlock, or
// a record id that a concurrent transaction stored first) and was rolled back; running
// it again from the start gives the right answer.
struct RetryableError : StorageError {
    using StorageError::StorageError;
};

enum class Dialect { SQLite, PostgreSQL };

// A prepared statement, reused through its connection (see DbConnection::take).
class DbStatement {
public:
    virtual ~DbStatement() = default;
    virtual void bindText(int index, const std::string& text) = 0;
    virtual void bindInteger(int index, std::int64_t value) = 0;
    virtual void bindNull(int index) = 0;
    // True while there is a row to read.
    virtual bool step() = 0;
    virtual std::string text(int column) const = 0;
    virtual std::int64_t integer(int column) const = 0;
    virtual bool isNull(int column) const = 0;
    // Forgets the bindings and the rows, ready to run again.
    virtual void reset() = 0;
};

class DbConnection {
public:
    virtual ~DbConnection() = default;
    virtual Dialect dialect() const = 0;
    // Runs SQL without parameters (several statements allowed); throws on failure.
    virtual void exec(const std::string& sql) = 0;
    // A prepared statement for `sql`, from this connection's cache when it was prepared
    // before. It is taken out of the cache while in use, so the same text may be in use
    // twice at once; give it back when done.
    virtual DbStatement* take(const std::string& sql) = 0;
    virtual void giveBack(const std::string& sql, DbStatement* statement) = 0;
    // Rows changed by the last statement that changed rows.
    virtual std::int64_t changes() const = 0;
    // Whether a transaction is open (after a failure that ended it, false).
    virtual bool inTransaction() const = 0;
    // False once the connection is known to be unusable (the server went away).
    virtual bool healthy() const = 0;
    // Runs the bound statements in order, each to its first row (or its end), sending
    // them in one round trip where the database is another process. Throws the first
    // statement's failure; the ones after a failed one do not run.
    virtual void sendTogether(const std::vector<DbStatement*>& statements) = 0;
};

// Round trips this process has made to database servers (a statement, a command or a
// flight each; SQLite makes none), for the load tool's figures.
std::int64_t databaseRoundTrips();

// "postgresql://..." or "postgres://...": a PostgreSQL connection string; anything else
// is the path of an SQLite file.
bool isPostgresAddress(const std::string& address);

std::unique_ptr<DbConnection> openSqlite(const std::string& path, int busyTimeoutMs);
std::unique_ptr<DbConnection> openPostgres(const std::string& address, int lockTimeoutMs);

// The address with any password replaced by "***", for messages.
std::string redactedAddress(const std::string& address);

// A statement taken from its connection's cache for the time it is used.
class Statement {
public:
    Statement(DbConnection& db, const std::string& sql) : db_(db), sql_(sql), stmt_(db.take(sql)) {}
    ~Statement() { db_.giveBack(sql_, stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, const std::string& text)
    {
        stmt_->bindText(index, text);
        return *this;
    }
    Statement& bind(int index, std::int64_t value)
    {
        stmt_->bindInteger(index, value);
        return *this;
    }
    Statement& bind(int index, const std::optional<std::int64_t>& value)
    {
        if (value)
            stmt_->bindInteger(index, *value);
        else
            stmt_->bindNull(index);
        return *this;
    }

    // True while there is a row to read.
    bool step() { return stmt_->step(); }
    void run()
    {
        while (step()) {
        }
    }

    std::string text(int column) const { return stmt_->text(column); }
    std::int64_t integer(int column) const { return stmt_->integer(column); }
    std::optional<std::int64_t> optionalInteger(int column) const
    {
        if (stmt_->isNull(column))
            return std::nullopt;
        return integer(column);
    }

private:
    friend class Flight;
    DbConnection& db_;
    std::string sql_;
    DbStatement* stmt_;
};

// Statements sent together (see the top of this file). Add and bind them, send(), then
// read each one's rows with step() as usual. The statements run in the order added; a
// transaction's BEGIN and COMMIT may be among them.
class Flight {
public:
    explicit Flight(DbConnection& db) : db_(db) {}
    Flight(const Flight&) = delete;
    Flight& operator=(const Flight&) = delete;

    Statement& add(const std::string& sql) { return statements_.emplace_back(db_, sql); }
    bool empty() const { return statements_.empty(); }
    bool sent() const { return sent_; }
    DbConnection& connection() const { return db_; }
    void send()
    {
        if (sent_)
            throw std::logic_error("a flight is sent once");
        sent_ = true;
        std::vector<DbStatement*> raw;
        raw.reserve(statements_.size());
        for (auto& statement : statements_)
            raw.push_back(statement.stmt_);
        if (!raw.empty())
            db_.sendTogether(raw);
    }

private:
    DbConnection& db_;
    std::deque<Statement> statements_;
    bool sent_ = false;
};

// The row lock a read takes when the transaction goes on to change what it read. SQLite
// has one writer at a time and needs none; on PostgreSQL a second server process could
// otherwise change the row between the read and the write.
inline const char* forUpdate(DbConnection& db) { return db.dialect() == Dialect::PostgreSQL ? " FOR UPDATE" : ""; }

}  // namespace pellindrow::bo
