/*
 * Brings a SQLite or PostgreSQL database up to the table layout the program needs. migrateSchema
 * opens one transaction under a lock, reads the version with schemaVersion and hands the steps of
 * each later migration to run, which filters them by database and passes their SQL through
 * inDialect. The new version is written in that same transaction, so tables and version change
 * together or not at all. The lock has to come before the version is read; otherwise two servers
 * starting together could both see the old version and apply the same steps.
 */
#include "backoffice_server/Schema.h"

#include <algorithm>

namespace pellindrow::bo {

namespace {

using Step = SchemaStep;

// Migrations 1 and 2 are the tables as they stood before the list existed; they may meet
// a database made then, so they create and add only what is missing. Every later
// migration runs on a database exactly at the version before it.
const std::vector<SchemaMigration> kMigrations{
    {1,
     "the first tables",
     {
         Step::both(R"sql(
CREATE TABLE IF NOT EXISTS devices(
  device_id TEXT PRIMARY KEY,
  code TEXT NOT NULL UNIQUE,
  location_id TEXT NOT NULL,
  description TEXT NOT NULL,
  ticketspeed TEXT NOT NULL,
  price1_1 TEXT NOT NULL,
  price2_1 TEXT NOT NULL,
  price3_1 TEXT NOT NULL,
  price4_1 TEXT NOT NULL,
  lockout_seconds TEXT NOT NULL,
  gameclassification TEXT NOT NULL,
  coinpulses TEXT NOT NULL,
  coinspeed TEXT NOT NULL,
  coinreverse TEXT NOT NULL,
  freeplay TEXT NOT NULL,
  screenorientation TEXT NOT NULL,
  randompayout TEXT NOT NULL,
  swipemultiplier TEXT NOT NULL,
  outoforder TEXT NOT NULL,
  activeblinkcolorclass TEXT NOT NULL,
  swipetocollect TEXT NOT NULL,
  eachticketworth TEXT NOT NULL,
  pricecode TEXT NOT NULL,
  version TEXT NOT NULL DEFAULT ''
))sql"),
         Step::both(R"sql(
CREATE TABLE IF NOT EXISTS cards(
  number TEXT PRIMARY KEY,
  balance_cents {INT} NOT NULL CHECK (balance_cents >= 0),
  etickets {INT} NOT NULL CHECK (etickets >= 0),
  disableeticket {INT} NOT NULL CHECK (disableeticket IN (0, 1)),
  livecard {INT} NOT NULL CHECK (livecard IN (0, 1))
))sql"),
         Step::both(R"sql(
CREATE TABLE IF NOT EXISTS staff(
  card TEXT PRIMARY KEY,
  staff_id TEXT NOT NULL UNIQUE
))sql"),
         Step::both(R"sql(
CREATE TABLE IF NOT EXISTS staff_access(
  card TEXT NOT NULL REFERENCES staff(card) ON DELETE CASCADE,
  device_id TEXT NOT NULL,
  access_id TEXT NOT NULL,
  PRIMARY KEY (card, device_id, access_id)
))sql"),
         Step::both(R"sql(
CREATE TABLE IF NOT EXISTS ledger(
  id {ROWID},
  at TEXT NOT NULL DEFAULT {NOW},
  kind TEXT NOT NULL,
  outcome TEXT NOT NULL CHECK (outcome IN ('accepted', 'refused')),
  reason TEXT NOT NULL DEFAULT '',
  card TEXT NOT NULL DEFAULT '',
  device_id TEXT NOT NULL DEFAULT '',
  amount_cents {INT},
  quantity {INT},
  etickets {INT},
  balance_cents {INT},
  staff_card TEXT NOT NULL DEFAULT '',
  function TEXT NOT NULL DEFAULT '',
  nofreeplays {INT},
  location_id TEXT NOT NULL DEFAULT '',
  version TEXT NOT NULL DEFAULT ''
))sql"),
         Step::both("CREATE INDEX IF NOT EXISTS ledger_by_card ON ledger(card)"),
         Step::both("CREATE INDEX IF NOT EXISTS ledger_by_device ON ledger(device_id, at)"),
         Step::both("CREATE INDEX IF NOT EXISTS ledger_by_at ON ledger(at)"),
         // The ledger is append-only; the database refuses changes to it, whoever asks.
         Step::sqliteOnly("CREATE TRIGGER IF NOT EXISTS ledger_no_update BEFORE UPDATE ON ledger"
                          " BEGIN SELECT RAISE(ABORT, 'the ledger is append-only'); END"),
         Step::sqliteOnly("CREATE TRIGGER IF NOT EXISTS ledger_no_delete BEFORE DELETE ON ledger"
                          " BEGIN SELECT RAISE(ABORT, 'the ledger is append-only'); END"),
         Step::postgresOnly(R"sql(
CREATE OR REPLACE FUNCTION ledger_append_only() RETURNS trigger LANGUAGE plpgsql AS $$
  BEGIN RAISE EXCEPTION 'the ledger is append-only' USING ERRCODE = 'restrict_violation'; END $$)sql"),
         Step::postgresOnly(R"sql(
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = 'ledger_no_change'
                 AND tgrelid = 'ledger'::regclass) THEN
    CREATE TRIGGER ledger_no_change BEFORE UPDATE OR DELETE ON ledger
      FOR EACH ROW EXECUTE FUNCTION ledger_append_only();
    CREATE TRIGGER ledger_no_truncate BEFORE TRUNCATE ON ledger
      FOR EACH STATEMENT EXECUTE FUNCTION ledger_append_only();
  END IF;
END $$)sql"),
         Step::both(R"sql(
CREATE TABLE IF NOT EXISTS refusals(
  hour TEXT NOT NULL,
  client TEXT NOT NULL,
  kind TEXT NOT NULL,
  reason TEXT NOT NULL,
  count {INT} NOT NULL,
  PRIMARY KEY (hour, client, kind, reason)
))sql"),
         Step::both(R"sql(
CREATE TABLE IF NOT EXISTS operators(
  name TEXT PRIMARY KEY,
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('manager', 'viewer'))
))sql"),
         Step::both(R"sql(
CREATE TABLE IF NOT EXISTS operator_sessions(
  token_hash TEXT PRIMARY KEY,
  operator TEXT NOT NULL REFERENCES operators(name) ON DELETE CASCADE,
  csrf TEXT NOT NULL,
  started_at {INT} NOT NULL,
  expires_at {INT} NOT NULL
))sql"),
         Step::both(R"sql(
CREATE TABLE IF NOT EXISTS record_ids(
  id TEXT PRIMARY KEY,
  request TEXT NOT NULL,
  http_status {INT} NOT NULL,
  body TEXT NOT NULL,
  at TEXT NOT NULL DEFAULT {NOW}
))sql"),
         Step::both("CREATE INDEX IF NOT EXISTS record_ids_by_age ON record_ids(at)"),
     }},
    {2,
     "who sent a ledger record, device secrets and e-ticket limits; proof nonces shared by a chain",
     {
         // The defaults are what older records and devices mean.
         Step::addColumn("ledger", "client", "TEXT NOT NULL DEFAULT ''"),
         Step::addColumn("ledger", "note", "TEXT NOT NULL DEFAULT ''"),
         Step::addColumn("devices", "max_etickets", "TEXT NOT NULL DEFAULT '5000'"),
         Step::addColumn("devices", "secret", "TEXT NOT NULL DEFAULT ''"),
         // Unlogged: a nonce is worth keeping only for the proof window, so its commit
         // need not wait for the disk; after a crash of the database server the table
         // starts empty.
         Step::postgresOnly("CREATE UNLOGGED TABLE IF NOT EXISTS proof_nonces(key TEXT PRIMARY KEY, stamp BIGINT NOT NULL)"),
         Step::postgresOnly("CREATE INDEX IF NOT EXISTS proof_nonces_by_stamp ON proof_nonces(stamp)"),
     }},
    {3,
     "proof nonces kept in the SQLite file, so that a restart forgets none",
     {
         Step::sqliteOnly("CREATE TABLE proof_nonces(key TEXT PRIMARY KEY, stamp INTEGER NOT NULL)"),
         Step::sqliteOnly("CREATE INDEX proof_nonces_by_stamp ON proof_nonces(stamp)"),
     }},
};

void replaceAll(std::string& text, const std::string& word, const std::string& by)
{
    // The search goes on behind the inserted text, so a replacement that contains its own word is
    // not expanded again. With {INT} found at position 14 and BIGINT put in, the next search
    // starts at 20.
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + by.size()))
        text.replace(at, word.size(), by);
}

}  // namespace

// Plain text replacement without parsing, so a placeholder inside a quoted literal would be
// replaced too. The text is a private copy, which leaves the migration list untouched. For
// example, etickets {INT} NOT NULL becomes etickets INTEGER NOT NULL on SQLite and etickets BIGINT
// NOT NULL on PostgreSQL.
std::string inDialect(std::string sql, Dialect dialect)
{
    const bool sqlite = dialect == Dialect::SQLite;
    replaceAll(sql, "{INT}", sqlite ? "INTEGER" : "BIGINT");
    replaceAll(sql, "{ROWID}", sqlite ? "INTEGER PRIMARY KEY AUTOINCREMENT"
                                      : "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY");
    // Both expressions give UTC text of one fixed width with three digits of milliseconds, so
    // sorting the text sorts by time. SQLite requires the outer parentheses around an expression
    // used as a column default.
    replaceAll(sql, "{NOW}", sqlite ? "(strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))"
                                    : "(to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'))");
    return sql;
}

namespace {

// table_info returns one row per column, with the name at index 1. A table that does not exist
// yields no rows and therefore false, so the ALTER TABLE that follows in run fails and ends the
// migration.
bool hasColumn(DbConnection& db, const std::string& table, const std::string& column)
{
    Statement columns(db, "PRAGMA table_info(" + table + ")");
    while (columns.step())
        if (columns.text(1) == column)
            return true;
    return false;
}

void run(DbConnection& db, const SchemaStep& step)
{
    const Dialect dialect = db.dialect();
    // A step for the other database is skipped silently, and its migration still counts as
    // applied. Migration 3 does nothing on PostgreSQL, where migration 2 has already made
    // proof_nonces.
    if ((step.only == SchemaStep::Only::SQLite && dialect != Dialect::SQLite) ||
        (step.only == SchemaStep::Only::PostgreSQL && dialect != Dialect::PostgreSQL))
        return;
    // An empty table name marks an ordinary statement. In an addColumn step sql holds just the
    // column definition, which would not run by itself.
    if (step.table.empty()) {
        db.exec(inDialect(step.sql, dialect));
        return;
    }
    // Names come from the list above, never from input.
    if (dialect == Dialect::PostgreSQL)
        db.exec("ALTER TABLE " + step.table + " ADD COLUMN IF NOT EXISTS " + step.column + " " +
                inDialect(step.sql, dialect));
    else if (!hasColumn(db, step.table, step.column))
        db.exec("ALTER TABLE " + step.table + " ADD COLUMN " + step.column + " " + inDialect(step.sql, dialect));
}

// Ends the transaction unless it was committed, so a failed migration leaves nothing.
struct RollBackUnlessDone {
    DbConnection& db;
    bool done = false;
    // Runs on each way out of migrateSchema, including an exception from a step. inTransaction is
    // asked because BEGIN itself may have failed, leaving nothing to roll back.
    ~RollBackUnlessDone()
    {
        if (!done && db.inTransaction()) {
            // An exception leaving a destructor during unwinding would terminate the program, so a
            // failing ROLLBACK is swallowed and the first error stays the one reported.
            try {
                db.exec("ROLLBACK");
            } catch (...) {
            }
        }
    }
};

}  // namespace

const std::vector<SchemaMigration>& schemaMigrations() { return kMigrations; }

// Takes the highest number, not the last entry, so list order does not matter here. An empty list
// gives 0.
int latestVersion(const std::vector<SchemaMigration>& migrations)
{
    int latest = 0;
    for (const auto& migration : migrations)
        latest = std::max(latest, migration.version);
    return latest;
}

int schemaVersion(DbConnection& db)
{
    if (db.dialect() == Dialect::SQLite) {
        Statement version(db, "PRAGMA user_version");
        return version.step() ? static_cast<int>(version.integer(0)) : 0;
    }
    // to_regclass gives NULL for an unknown name, where selecting from a missing table would raise
    // an error and spoil the surrounding transaction. The boolean is compared as PostgreSQL's text
    // form, t.
    Statement exists(db, "SELECT to_regclass('schema_migrations') IS NOT NULL");
    if (!exists.step() || exists.text(0) != "t")
        return 0;
    Statement version(db, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
    return version.step() ? static_cast<int>(version.integer(0)) : 0;
}

void migrateSchema(DbConnection& db, const std::string& name, const std::vector<SchemaMigration>& migrations)
{
    const bool postgres = db.dialect() == Dialect::PostgreSQL;
    RollBackUnlessDone guard{db};
    if (postgres) {
        // Several servers may start at once on one database: the second waits here for
        // the first one's migrations and then finds nothing left to do.
        db.exec("BEGIN; SELECT pg_advisory_xact_lock(7412018)");
        // Created while the lock is held, because two sessions running CREATE TABLE IF NOT EXISTS
        // at the same moment can still collide. The INSERT below needs the table.
        db.exec(inDialect("CREATE TABLE IF NOT EXISTS schema_migrations(version INTEGER PRIMARY KEY,"
                       " what TEXT NOT NULL, applied_at TEXT NOT NULL DEFAULT {NOW})",
                       Dialect::PostgreSQL));
    } else {
        // IMMEDIATE takes the write lock at once. A plain BEGIN would start as a reader and could
        // fail as busy at its first write if another process were migrating too.
        db.exec("BEGIN IMMEDIATE");
    }
    const int current = schemaVersion(db);
    const int latest = latestVersion(migrations);
    // Thrown before a step has run; the guard then rolls back, which on PostgreSQL also undoes a
    // schema_migrations table created just above.
    if (current > latest)
        throw StorageError(name + " has schema version " + std::to_string(current) +
                           ", newer than this pellindrow-backoffice knows (" + std::to_string(latest) +
                           "): it was used by a newer release. Run that release, or a copy of the database made"
                           " for this one");
    // Follows the list as it stands, so entries must be in ascending version order. A database at
    // version 1 skips migration 1 and runs 2, then 3; at version 3 nothing runs.
    for (const auto& migration : migrations) {
        if (migration.version <= current)
            continue;
        for (const auto& step : migration.steps)
            run(db, step);
        // PostgreSQL gets a row for each applied migration, even one with no step for it, so
        // MAX(version) reaches the end of the list.
        if (postgres) {
            Statement applied(db, "INSERT INTO schema_migrations(version, what) VALUES (?1, ?2)");
            applied.bind(1, std::int64_t{migration.version}).bind(2, migration.what);
            applied.run();
        }
    }
    if (!postgres && current != latest)
        db.exec("PRAGMA user_version = " + std::to_string(latest));
    db.exec("COMMIT");
    guard.done = true;
}

}  // namespace pellindrow::bo
