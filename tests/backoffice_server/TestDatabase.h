#pragma once
// The database a test's back office runs on. By default an SQLite file in the test's
// folder; with PELLINDROW_TEST_BACKEND=postgresql, a schema of its own in the cluster
// that scripts/with-postgres started (PELLINDROW_TEST_POSTGRES), dropped at the end.
// The PostgreSQL run fails, never skips, when that cluster cannot be reached.

#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace pellindrow::bo::test {

inline bool onPostgres()
{
    const char* backend = std::getenv("PELLINDROW_TEST_BACKEND");
    return backend && std::string(backend) == "postgresql";
}

// Runs SQL on the cluster's own database; throws when that fails.
inline void postgresAdmin(const std::string& sql)
{
    const char* base = std::getenv("PELLINDROW_TEST_POSTGRES");
    if (!base)
        throw std::runtime_error("PELLINDROW_TEST_POSTGRES is not set: run under scripts/with-postgres");
    PGconn* conn = PQconnectdb(base);
    if (PQstatus(conn) != CONNECTION_OK) {
        const std::string message = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error("cannot reach the test cluster: " + message);
    }
    PGresult* result = PQexec(conn, sql.c_str());
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
    const std::string message = PQresultErrorMessage(result);
    PQclear(result);
    PQfinish(conn);
    if (!ok)
        throw std::runtime_error(sql + ": " + message);
}

class TestDatabase {
public:
    // `postgres`: a schema in the cluster, whatever the run's backend.
    TestDatabase(const std::filesystem::path& dir, bool postgres = onPostgres())
    {
        if (!postgres) {
            address_ = (dir / "backoffice.db").string();
            return;
        }
        static std::atomic<int> counter{0};
        schema_ = "t" + std::to_string(getpid()) + "_" + std::to_string(++counter);
        postgresAdmin("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE; CREATE SCHEMA " + schema_);
        address_ = std::string(std::getenv("PELLINDROW_TEST_POSTGRES")) + "&options=-csearch_path%3D" + schema_;
    }
    ~TestDatabase()
    {
        if (schema_.empty())
            return;
        try {
            postgresAdmin("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
        } catch (...) {
        }
    }
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    // The Store's --db: a file path or a connection string.
    const std::string& address() const { return address_; }
    bool postgres() const { return !schema_.empty(); }
    // The PostgreSQL schema's name; empty on SQLite.
    const std::string& schema() const { return schema_; }

private:
    std::string address_;
    std::string schema_;
};

}  // namespace pellindrow::bo::test

#include "backoffice_server/Database.h"

namespace pellindrow::bo::test {

// A connection of the test's own to the back office's database, beside the Store's.
inline std::unique_ptr<DbConnection> otherConnection(const std::string& address)
{
    return isPostgresAddress(address) ? openPostgres(address, 30000) : openSqlite(address, 30000);
}

// Holds what a reader record needs for as long as it lives: the write lock on SQLite,
// card 1001's row on PostgreSQL (where writers do not wait for each other otherwise).
class Blocker {
public:
    explicit Blocker(const std::string& address) : db_(otherConnection(address))
    {
        db_->exec(db_->dialect() == Dialect::PostgreSQL ? "BEGIN; SELECT 1 FROM cards WHERE number = '1001' FOR UPDATE"
                                                        : "BEGIN IMMEDIATE");
    }
    ~Blocker() { release(); }
    void release()
    {
        if (db_->inTransaction())
            db_->exec("ROLLBACK");
    }

private:
    std::unique_ptr<DbConnection> db_;
};

}  // namespace pellindrow::bo::test
