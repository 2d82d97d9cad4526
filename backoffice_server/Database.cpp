#include "backoffice_server/Database.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pellindrow::bo {

bool isPostgresAddress(const std::string& address)
{
    return address.starts_with("postgresql://") || address.starts_with("postgres://");
}

std::string redactedAddress(const std::string& address)
{
    if (!isPostgresAddress(address))
        return address;
    // scheme://user:password@host... -> scheme://user:***@host...
    const auto start = address.find("://") + 3;
    const auto at = address.find('@', start);
    const auto colon = address.find(':', start);
    std::string shown = address;
    if (at != std::string::npos && colon != std::string::npos && colon < at)
        shown = address.substr(0, colon + 1) + "***" + address.substr(at);
    // A password may also come as a query parameter.
    const auto password = shown.find("password=");
    if (password != std::string::npos) {
        const auto end = shown.find('&', password);
        shown = shown.substr(0, password + 9) + "***" + (end == std::string::npos ? "" : shown.substr(end));
    }
    return shown;
}

namespace {

std::atomic<std::int64_t> roundTrips{0};

// Each connection keeps its prepared statements by SQL text: a reader's request runs a
// few short statements, and preparing them cost more than running them.
template <typename Stmt>
class StatementCache {
public:
    Stmt* take(const std::string& sql)
    {
        const auto found = cache_.find(sql);
        if (found == cache_.end() || !found->second)
            return nullptr;
        return found->second.release();
    }
    void giveBack(const std::string& sql, Stmt* stmt)
    {
        std::unique_ptr<Stmt> owned(stmt);
        owned->reset();
        auto& slot = cache_[sql];
        if (!slot)
            slot = std::move(owned);
    }
    void clear() { cache_.clear(); }

private:
    std::unordered_map<std::string, std::unique_ptr<Stmt>> cache_;
};

// ---- SQLite -------------------------------------------------------------------------------

[[noreturn]] void failSqlite(sqlite3* db, int rc, const std::string& what)
{
    const std::string message = what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    const int primary = rc & 0xff;
    if (primary == SQLITE_CONSTRAINT)
        throw InputError(message);
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
        throw StorageError("the database stayed busy, nothing was stored (" + message + ")");
    throw StorageError(message);
}

class SqliteStatement final : public DbStatement {
public:
    SqliteStatement(sqlite3* db, const std::string& sql) : db_(db)
    {
        const int rc =
            sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
        if (rc != SQLITE_OK)
            failSqlite(db, rc, "preparing a statement");
    }
    ~SqliteStatement() override { sqlite3_finalize(stmt_); }

    void bindText(int index, const std::string& text) override
    {
        check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    }
    void bindInteger(int index, std::int64_t value) override { check(sqlite3_bind_int64(stmt_, index, value)); }
    void bindNull(int index) override { check(sqlite3_bind_null(stmt_, index)); }
    bool step() override
    {
        if (primed_) {
            primed_ = false;
            return primedRow_;
        }
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        failSqlite(db_, rc, "running a statement");
    }
    // Runs the statement now (as part of a flight); its first step() returns what this found.
    void prime()
    {
        primedRow_ = step();
        primed_ = true;
    }
    std::string text(int column) const override
    {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string{};
    }
    std::int64_t integer(int column) const override { return sqlite3_column_int64(stmt_, column); }
    bool isNull(int column) const override { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    void reset() override
    {
        primed_ = false;
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

private:
    void check(int rc)
    {
        if (rc != SQLITE_OK)
            failSqlite(db_, rc, "binding a value");
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    bool primed_ = false;
    bool primedRow_ = false;
};

class SqliteConnection final : public DbConnection {
public:
    SqliteConnection(const std::string& path, int busyTimeoutMs)
    {
        // Each connection is used by one thread at a time (the Store leases it), so
        // SQLite's own per-connection mutex is not needed.
        const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                       nullptr);
        if (rc != SQLITE_OK) {
            const std::string message = path + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
            sqlite3_close_v2(db_);
            throw StorageError(message);
        }
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, busyTimeoutMs);
        if (sqlite3_exec(db_, "PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;", nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
            const std::string message = path + ": " + sqlite3_errmsg(db_);
            sqlite3_close_v2(db_);
            throw StorageError(message);
        }
    }
    ~SqliteConnection() override
    {
        cache_.clear();
        sqlite3_close_v2(db_);
    }
    Dialect dialect() const override { return Dialect::SQLite; }
    void exec(const std::string& sql) override
    {
        const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            failSqlite(db_, rc, sql);
    }
    DbStatement* take(const std::string& sql) override
    {
        if (auto* cached = cache_.take(sql))
            return cached;
        return new SqliteStatement(db_, sql);
    }
    void giveBack(const std::string& sql, DbStatement* statement) override
    {
        cache_.giveBack(sql, static_cast<SqliteStatement*>(statement));
    }
    std::int64_t changes() const override { return sqlite3_changes64(db_); }
    bool inTransaction() const override { return !sqlite3_get_autocommit(db_); }
    bool healthy() const override { return true; }
    void sendTogether(const std::vector<DbStatement*>& statements) override
    {
        for (DbStatement* statement : statements)
            static_cast<SqliteStatement*>(statement)->prime();
    }

private:
    sqlite3* db_ = nullptr;
    StatementCache<SqliteStatement> cache_;
};

// ---- PostgreSQL ---------------------------------------------------------------------------

// "?1" -> "$1"; a bare "?" takes the next number. Text in single quotes is left alone.
std::string postgresPlaceholders(const std::string& sql, int& parameters)
{
    std::string out;
    out.reserve(sql.size() + 8);
    bool quoted = false;
    int next = 0;
    parameters = 0;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (c == '\'')
            quoted = !quoted;
        if (quoted || c != '?') {
            out += c;
            continue;
        }
        std::size_t end = i + 1;
        while (end < sql.size() && sql[end] >= '0' && sql[end] <= '9')
            ++end;
        const int number = end > i + 1 ? std::atoi(sql.substr(i + 1, end - i - 1).c_str()) : ++next;
        next = std::max(next, number);
        parameters = std::max(parameters, number);
        out += '$' + std::to_string(number);
        i = end - 1;
    }
    return out;
}

// Throws the error a failed PostgreSQL result stands for.
[[noreturn]] void failPostgres(PGconn* conn, const PGresult* result, const std::string& what)
{
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    std::string message = result ? PQresultErrorMessage(result) : "";
    if (message.empty())
        message = PQerrorMessage(conn);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    message = what + ": " + message;
    const std::string code = state ? state : "";
    if (code == "40001" || code == "40P01")
        throw RetryableError(message);
    if (code == "23505") {
        // Another transaction stored the same record id first: run again, and this
        // record then finds that one's answer.
        const char* constraint = PQresultErrorField(result, PG_DIAG_CONSTRAINT_NAME);
        if (constraint && std::string(constraint) == "record_ids_pkey")
            throw RetryableError(message);
    }
    if (code.starts_with("23"))
        throw InputError(message);
    if (code == "55P03" || code == "57014")
        throw StorageError("the database stayed busy, nothing was stored (" + message + ")");
    throw StorageError(message);
}

class PostgresConnection;

class PostgresStatement final : public DbStatement {
public:
    PostgresStatement(PGconn* conn, std::string name, int parameters, std::int64_t& changes)
        : conn_(conn), name_(std::move(name)), values_(static_cast<std::size_t>(parameters)), changes_(changes)
    {
    }
    ~PostgresStatement() override { PQclear(result_); }

    void bindText(int index, const std::string& text) override { slot(index) = text; }
    void bindInteger(int index, std::int64_t value) override { slot(index) = std::to_string(value); }
    void bindNull(int index) override { slot(index).reset(); }
    bool step() override
    {
        if (!result_) {
            const auto values = parameters();
            ++roundTrips;
            adopt(PQexecPrepared(conn_, name_.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                                 nullptr, 0));
            if (!succeeded())
                failPostgres(conn_, result_, "running a statement");
        }
        return ++row_ < rows_;
    }
    // Queues the statement in the connection's pipeline.
    bool send()
    {
        const auto values = parameters();
        return PQsendQueryPrepared(conn_, name_.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                                   nullptr, 0) == 1;
    }
    // Takes the statement's result, as step() would have got it.
    void adopt(PGresult* result)
    {
        PQclear(result_);
        result_ = result;
        if (PQresultStatus(result_) == PGRES_COMMAND_OK && *PQcmdTuples(result_))
            changes_ = std::atoll(PQcmdTuples(result_));
        rows_ = succeeded() ? PQntuples(result_) : 0;
        row_ = -1;
    }
    bool succeeded() const
    {
        const auto status = PQresultStatus(result_);
        return status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
    }
    PGresult* result() const { return result_; }
    std::string text(int column) const override
    {
        return std::string(PQgetvalue(result_, row_, column),
                           static_cast<std::size_t>(PQgetlength(result_, row_, column)));
    }
    std::int64_t integer(int column) const override { return std::atoll(PQgetvalue(result_, row_, column)); }
    bool isNull(int column) const override { return PQgetisnull(result_, row_, column); }
    void reset() override
    {
        PQclear(result_);
        result_ = nullptr;
        for (auto& v : values_)
            v.reset();
    }

private:
    std::vector<const char*> parameters() const
    {
        std::vector<const char*> values;
        values.reserve(values_.size());
        for (const auto& v : values_)
            values.push_back(v ? v->c_str() : nullptr);
        return values;
    }
    std::optional<std::string>& slot(int index)
    {
        if (index < 1 || static_cast<std::size_t>(index) > values_.size())
            throw std::logic_error("binding a parameter the statement does not have");
        return values_[static_cast<std::size_t>(index - 1)];
    }
    PGconn* conn_;
    std::string name_;
    std::vector<std::optional<std::string>> values_;
    std::int64_t& changes_;
    PGresult* result_ = nullptr;
    int rows_ = 0;
    int row_ = -1;
};

class PostgresConnection final : public DbConnection {
public:
    PostgresConnection(const std::string& address, int lockTimeoutMs)
    {
        conn_ = PQconnectdb(address.c_str());
        if (PQstatus(conn_) != CONNECTION_OK) {
            std::string message = PQerrorMessage(conn_);
            while (!message.empty() && message.back() == '\n')
                message.pop_back();
            PQfinish(conn_);
            throw StorageError(redactedAddress(address) + ": " + message);
        }
        // Notices (e.g. "relation already exists, skipping") are not for the operator.
        PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
        // A row lock held longer than this fails the request (503) rather than holding
        // the reader: the same bound as SQLite's busy timeout.
        exec("SET lock_timeout = " + std::to_string(lockTimeoutMs) + "; SET client_min_messages = warning");
    }
    ~PostgresConnection() override
    {
        cache_.clear();
        PQfinish(conn_);
    }
    Dialect dialect() const override { return Dialect::PostgreSQL; }
    void exec(const std::string& sql) override
    {
        ++roundTrips;
        PGresult* result = PQexec(conn_, sql.c_str());
        const auto status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            struct Clear {
                PGresult* r;
                ~Clear() { PQclear(r); }
            } clear{result};
            failPostgres(conn_, result, sql.substr(0, 60));
        }
        PQclear(result);
    }
    DbStatement* take(const std::string& sql) override
    {
        if (auto* cached = cache_.take(sql))
            return cached;
        auto found = names_.find(sql);
        if (found == names_.end()) {
            int parameters = 0;
            const std::string translated = postgresPlaceholders(sql, parameters);
            const std::string name = "s" + std::to_string(names_.size() + 1);
            ++roundTrips;
            PGresult* result = PQprepare(conn_, name.c_str(), translated.c_str(), 0, nullptr);
            if (PQresultStatus(result) != PGRES_COMMAND_OK) {
                struct Clear {
                    PGresult* r;
                    ~Clear() { PQclear(r); }
                } clear{result};
                failPostgres(conn_, result, "preparing a statement");
            }
            PQclear(result);
            found = names_.emplace(sql, std::make_pair(name, parameters)).first;
        }
        return new PostgresStatement(conn_, found->second.first, found->second.second, changes_);
    }
    void giveBack(const std::string& sql, DbStatement* statement) override
    {
        cache_.giveBack(sql, static_cast<PostgresStatement*>(statement));
    }
    std::int64_t changes() const override { return changes_; }
    bool inTransaction() const override
    {
        const auto status = PQtransactionStatus(conn_);
        return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
    }
    bool healthy() const override { return PQstatus(conn_) == CONNECTION_OK; }

    // libpq's pipeline mode: every statement is sent, then one Sync, and the results are
    // read back in order. Statements after a failed one come back "aborted" (the server
    // skipped them) and a transaction they were in is left failed, to be rolled back.
    void sendTogether(const std::vector<DbStatement*>& statements) override
    {
        if (PQenterPipelineMode(conn_) != 1)
            failPostgres(conn_, nullptr, "entering pipeline mode");
        struct Leave {
            PGconn* conn;
            ~Leave() { PQexitPipelineMode(conn); }
        } leave{conn_};
        ++roundTrips;
        std::size_t sent = 0;
        for (DbStatement* statement : statements) {
            if (!static_cast<PostgresStatement*>(statement)->send())
                break;
            ++sent;
        }
        if (PQpipelineSync(conn_) != 1)
            failPostgres(conn_, nullptr, "sending statements");
        PostgresStatement* failed = nullptr;
        for (std::size_t i = 0; i < sent; ++i) {
            auto* statement = static_cast<PostgresStatement*>(statements[i]);
            statement->adopt(PQgetResult(conn_));
            while (PGresult* more = PQgetResult(conn_))
                PQclear(more);
            if (!failed && !statement->succeeded() && PQresultStatus(statement->result()) != PGRES_PIPELINE_ABORTED)
                failed = statement;
        }
        // The Sync's own result ends the pipeline.
        while (PGresult* sync = PQgetResult(conn_)) {
            const bool end = PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
            PQclear(sync);
            if (end)
                break;
        }
        if (failed)
            failPostgres(conn_, failed->result(), "running a statement");
        if (sent < statements.size())
            failPostgres(conn_, nullptr, "sending a statement");
    }

private:
    PGconn* conn_ = nullptr;
    std::int64_t changes_ = 0;
    // SQL text -> prepared statement name and its number of parameters. A statement
    // prepared once on this connection stays prepared even while its object is in use.
    std::unordered_map<std::string, std::pair<std::string, int>> names_;
    StatementCache<PostgresStatement> cache_;
};

}  // namespace

std::int64_t databaseRoundTrips() { return roundTrips.load(); }

std::unique_ptr<DbConnection> openSqlite(const std::string& path, int busyTimeoutMs)
{
    return std::make_unique<SqliteConnection>(path, busyTimeoutMs);
}

std::unique_ptr<DbConnection> openPostgres(const std::string& address, int lockTimeoutMs)
{
    return std::make_unique<PostgresConnection>(address, lockTimeoutMs);
}

}  // namespace pellindrow::bo
