#pragma once
// The back office's tables, written once for both databases as a numbered list of
// migrations. A database records how far down the list it is (SQLite: PRAGMA
// user_version; PostgreSQL: the table schema_migrations); at start every later migration
// is applied, all of them in one transaction, and a database that is further down the
// list than this program knows is refused.
//
// Rule for whoever changes a table: add a migration at the end of the list; never edit
// one that has been released (databases in the field have run it already).

#include "backoffice_server/Database.h"

#include <string>
#include <vector>

namespace pellindrow::bo {

// One statement of a migration. `sql` runs on both databases, with these words replaced:
//   {INT}    INTEGER on SQLite, BIGINT on PostgreSQL (money in cents, counts)
//   {ROWID}  an integer key the database numbers itself
//   {NOW}    the current UTC time as the ledger writes it, 2024-05-01T12:00:00.123Z
// A step meant for one database only names it; `addColumn` adds a column unless it is
// there already (the first migrations may meet databases made before the numbering).
struct SchemaStep {
    enum class Only { Both, SQLite, PostgreSQL };
    Only only = Only::Both;
    std::string sql;
    // addColumn steps: table, column and its definition (sql is unused).
    std::string table, column;

    static SchemaStep both(std::string sql) { return {Only::Both, std::move(sql), {}, {}}; }
    static SchemaStep sqliteOnly(std::string sql) { return {Only::SQLite, std::move(sql), {}, {}}; }
    static SchemaStep postgresOnly(std::string sql) { return {Only::PostgreSQL, std::move(sql), {}, {}}; }
    static SchemaStep addColumn(std::string table, std::string column, std::string definition)
    {
        return {Only::Both, std::move(definition), std::move(table), std::move(column)};
    }
};

struct SchemaMigration {
    int version;
    std::string what;
    std::vector<SchemaStep> steps;
};

// `sql` with the words above replaced for `dialect`.
std::string inDialect(std::string sql, Dialect dialect);

// The back office's migrations, version 1 first.
const std::vector<SchemaMigration>& schemaMigrations();

// The version a database has once every migration of `migrations` has run.
int latestVersion(const std::vector<SchemaMigration>& migrations = schemaMigrations());

// The version `db` is at; 0 for an empty database or one made before the numbering.
int schemaVersion(DbConnection& db);

// Applies every migration after the database's version in one transaction (taking the
// write lock on SQLite, and on PostgreSQL a lock that makes servers starting together
// wait for each other). Throws StorageError, with nothing changed, when the database is
// at a version this list does not reach. `name` is how messages call the database.
void migrateSchema(DbConnection& db, const std::string& name,
                   const std::vector<SchemaMigration>& migrations = schemaMigrations());

}  // namespace pellindrow::bo
