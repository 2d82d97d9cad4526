/*
 * Stores devices, cards, staff and the ledger in SQLite or PostgreSQL, and decides reader requests
 * against them. A recorded request goes through inRecord, which looks for a kept answer, lets a
 * lambda decide, writes the outcome and keeps the new answer, all as one piece of work for inGroup
 * to commit: shared commits on SQLite, a transaction each on PostgreSQL. Operator commands take a
 * Lease on a pooled connection, open a Transaction on it and use the write helpers, which check
 * values first. A change of balance or e-tickets needs its ledger row in the same transaction,
 * because checkLedger compares the two.
 */
#include "backoffice_server/Store.h"

#include "backoffice_server/DeviceProof.h"
#include "backoffice_server/Money.h"
#include "backoffice_server/Seed.h"
#include "backoffice_server/Validation.h"


#include <algorithm>
#include <ctime>
#include <sstream>
#include <unordered_map>
#include <utility>

namespace pellindrow::bo {

namespace {

// Run on every open of a SQLite file, so each statement says IF NOT EXISTS and leaves what is
// there alone. A column added to a CREATE TABLE here would therefore not reach a file that already
// has the table; kAddedColumns does that, and it also supplies client, note, max_etickets and
// secret on a new file. The CHECK limits sit below the C++ checks: an update that took
// balance_cents under 0 would fail, and its transaction or savepoint would be undone.
const char* const kSchema = R"sql(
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
);
CREATE TABLE IF NOT EXISTS cards(
  number TEXT PRIMARY KEY,
  balance_cents INTEGER NOT NULL CHECK (balance_cents >= 0),
  etickets INTEGER NOT NULL CHECK (etickets >= 0),
  disableeticket INTEGER NOT NULL CHECK (disableeticket IN (0, 1)),
  livecard INTEGER NOT NULL CHECK (livecard IN (0, 1))
);
CREATE TABLE IF NOT EXISTS staff(
  card TEXT PRIMARY KEY,
  staff_id TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS staff_access(
  card TEXT NOT NULL REFERENCES staff(card) ON DELETE CASCADE,
  device_id TEXT NOT NULL,
  access_id TEXT NOT NULL,
  PRIMARY KEY (card, device_id, access_id)
);
CREATE TABLE IF NOT EXISTS ledger(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  kind TEXT NOT NULL,
  outcome TEXT NOT NULL CHECK (outcome IN ('accepted', 'refused')),
  reason TEXT NOT NULL DEFAULT '',
  card TEXT NOT NULL DEFAULT '',
  device_id TEXT NOT NULL DEFAULT '',
  amount_cents INTEGER,
  quantity INTEGER,
  etickets INTEGER,
  balance_cents INTEGER,
  staff_card TEXT NOT NULL DEFAULT '',
  function TEXT NOT NULL DEFAULT '',
  nofreeplays INTEGER,
  location_id TEXT NOT NULL DEFAULT '',
  version TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS ledger_by_card ON ledger(card);
CREATE TRIGGER IF NOT EXISTS ledger_no_update BEFORE UPDATE ON ledger
  BEGIN SELECT RAISE(ABORT, 'the ledger is append-only'); END;
CREATE TRIGGER IF NOT EXISTS ledger_no_delete BEFORE DELETE ON ledger
  BEGIN SELECT RAISE(ABORT, 'the ledger is append-only'); END;
CREATE TABLE IF NOT EXISTS refusals(
  hour TEXT NOT NULL,
  client TEXT NOT NULL,
  kind TEXT NOT NULL,
  reason TEXT NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY (hour, client, kind, reason)
);
CREATE TABLE IF NOT EXISTS operators(
  name TEXT PRIMARY KEY,
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('manager', 'viewer'))
);
CREATE TABLE IF NOT EXISTS operator_sessions(
  token_hash TEXT PRIMARY KEY,
  operator TEXT NOT NULL REFERENCES operators(name) ON DELETE CASCADE,
  csrf TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS ledger_by_device ON ledger(device_id, at);
CREATE INDEX IF NOT EXISTS ledger_by_at ON ledger(at);
CREATE TABLE IF NOT EXISTS record_ids(
  id TEXT PRIMARY KEY,
  request TEXT NOT NULL,
  http_status INTEGER NOT NULL,
  body TEXT NOT NULL,
  at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX IF NOT EXISTS record_ids_by_age ON record_ids(at);
)sql";

// The same tables on PostgreSQL. Money and counts are BIGINT (whole cents, e-tickets up
// to ten digits); times are the same text as on SQLite, so they compare the same way.
const char* const kSchemaPostgres = R"sql(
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
  version TEXT NOT NULL DEFAULT '',
  max_etickets TEXT NOT NULL DEFAULT '5000',
  secret TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS cards(
  number TEXT PRIMARY KEY,
  balance_cents BIGINT NOT NULL CHECK (balance_cents >= 0),
  etickets BIGINT NOT NULL CHECK (etickets >= 0),
  disableeticket BIGINT NOT NULL CHECK (disableeticket IN (0, 1)),
  livecard BIGINT NOT NULL CHECK (livecard IN (0, 1))
);
CREATE TABLE IF NOT EXISTS staff(
  card TEXT PRIMARY KEY,
  staff_id TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS staff_access(
  card TEXT NOT NULL REFERENCES staff(card) ON DELETE CASCADE,
  device_id TEXT NOT NULL,
  access_id TEXT NOT NULL,
  PRIMARY KEY (card, device_id, access_id)
);
CREATE TABLE IF NOT EXISTS ledger(
  id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
  at TEXT NOT NULL DEFAULT (to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"')),
  kind TEXT NOT NULL,
  outcome TEXT NOT NULL CHECK (outcome IN ('accepted', 'refused')),
  reason TEXT NOT NULL DEFAULT '',
  card TEXT NOT NULL DEFAULT '',
  device_id TEXT NOT NULL DEFAULT '',
  amount_cents BIGINT,
  quantity BIGINT,
  etickets BIGINT,
  balance_cents BIGINT,
  staff_card TEXT NOT NULL DEFAULT '',
  function TEXT NOT NULL DEFAULT '',
  nofreeplays BIGINT,
  location_id TEXT NOT NULL DEFAULT '',
  version TEXT NOT NULL DEFAULT '',
  client TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS ledger_by_card ON ledger(card);
CREATE OR REPLACE FUNCTION ledger_append_only() RETURNS trigger LANGUAGE plpgsql AS $$
  BEGIN RAISE EXCEPTION 'the ledger is append-only' USING ERRCODE = 'restrict_violation'; END $$;
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = 'ledger_no_change'
                 AND tgrelid = 'ledger'::regclass) THEN
    CREATE TRIGGER ledger_no_change BEFORE UPDATE OR DELETE ON ledger
      FOR EACH ROW EXECUTE FUNCTION ledger_append_only();
    CREATE TRIGGER ledger_no_truncate BEFORE TRUNCATE ON ledger
      FOR EACH STATEMENT EXECUTE FUNCTION ledger_append_only();
  END IF;
END $$;
CREATE TABLE IF NOT EXISTS refusals(
  hour TEXT NOT NULL,
  client TEXT NOT NULL,
  kind TEXT NOT NULL,
  reason TEXT NOT NULL,
  count BIGINT NOT NULL,
  PRIMARY KEY (hour, client, kind, reason)
);
CREATE TABLE IF NOT EXISTS record_ids(
  id TEXT PRIMARY KEY,
  request TEXT NOT NULL,
  http_status BIGINT NOT NULL,
  body TEXT NOT NULL,
  at TEXT NOT NULL DEFAULT (to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'))
);
CREATE INDEX IF NOT EXISTS record_ids_by_age ON record_ids(at);
CREATE TABLE IF NOT EXISTS operators(
  name TEXT PRIMARY KEY,
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('manager', 'viewer'))
);
CREATE TABLE IF NOT EXISTS operator_sessions(
  token_hash TEXT PRIMARY KEY,
  operator TEXT NOT NULL REFERENCES operators(name) ON DELETE CASCADE,
  csrf TEXT NOT NULL,
  started_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS ledger_by_device ON ledger(device_id, at);
CREATE INDEX IF NOT EXISTS ledger_by_at ON ledger(at);
-- Unlogged: a nonce is worth keeping only for the proof window, so its commit need not
-- wait for the disk; after a crash of the database server the table starts empty.
CREATE UNLOGGED TABLE IF NOT EXISTS proof_nonces(
  key TEXT PRIMARY KEY,
  stamp BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS proof_nonces_by_stamp ON proof_nonces(stamp);
)sql";

// Columns added after the first release. Files written before them are brought up to
// date when opened; the defaults are what those older records and devices mean.
struct AddedColumn {
    const char* table;
    const char* column;
    // NOT NULL needs a non-null default beside it, since SQLite refuses to add such a column
    // without one.
    const char* definition;
};
// Used on SQLite only. kSchemaPostgres names these columns in its own CREATE TABLE statements, so
// a new entry here needs the same column there, or the SQL shared by both dialects fails on one of
// them.
const AddedColumn kAddedColumns[] = {
    {"ledger", "client", "TEXT NOT NULL DEFAULT ''"},
    {"ledger", "note", "TEXT NOT NULL DEFAULT ''"},
    {"devices", "max_etickets", "TEXT NOT NULL DEFAULT '5000'"},
    {"devices", "secret", "TEXT NOT NULL DEFAULT ''"},
};

// Callers can pass a Lease as well as a plain connection, because a Lease converts to
// DbConnection&.
void exec(DbConnection& db, const std::string& sql) { db.exec(sql); }

// UTC as the tables store it, e.g. 2024-05-01T12:00:00.000Z.
std::string utcText(std::int64_t unixSeconds)
{
    const auto t = static_cast<std::time_t>(unixSeconds);
    std::tm utc{};
    // gmtime_r fills this local, where gmtime would hand back storage shared by all threads.
    gmtime_r(&t, &utc);
    // The text takes 24 characters and its ending null, so 32 is enough.
    char text[32];
    // Whole seconds come in, so the milliseconds are a fixed .000. Constant width with the largest
    // unit first lets SQL compare these texts as times: 2024-05-01T09:59:59.000Z sorts before
    // 2024-05-01T10:00:00.000Z. The schema defaults for `at` use the same layout, so both kinds of
    // stamp can be compared.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    return text;
}

// Rolls back unless committed, so an exception anywhere inside leaves nothing behind.
//
// SQLite: IMMEDIATE takes the write lock at once, and `writers` queues this process's
// writers in order. PostgreSQL: several processes write at once; what a transaction
// reads and then changes is locked row by row (forUpdate), and operator commands also
// take one advisory lock so that two of them (say two `card add` of one new card) run
// one after the other, as they do on SQLite.
class Transaction {
public:
    // Matters on PostgreSQL only. Operator also takes the advisory lock; Record leaves it out, so
    // that reader requests for different cards need not wait for one another or for an operator
    // command.
    enum class Kind { Operator, Record };
    // `writers` may be null, and it is used on SQLite only; a PostgreSQL caller may pass it
    // without any effect.
    Transaction(DbConnection& db, std::mutex* writers, Kind kind = Kind::Operator) : db_(db)
    {
        if (db.dialect() == Dialect::SQLite) {
            // The mutex comes before BEGIN, so threads of this process wait here and not inside
            // SQLite, where a long wait ends in a busy error. If BEGIN throws, the destructor does
            // not run, but lock_ is already a finished member and is released all the same.
            if (writers)
                lock_ = std::unique_lock(*writers);
            exec(db_, "BEGIN IMMEDIATE");
        } else {
            // The lock belongs to the transaction and goes with its COMMIT or ROLLBACK, so no code
            // releases it. It keeps servers apart only while they all pass the same key.
            exec(db_, kind == Kind::Operator ? "BEGIN; SELECT pg_advisory_xact_lock(7412017)" : "BEGIN");
        }
    }
    // The database may already have ended the transaction because of an error, hence the question
    // before ROLLBACK. Errors are swallowed because this often runs while another exception is on
    // its way, and a second one would end the process. The mutex in lock_ is released after this
    // body, so the next writer starts only once the rollback is done.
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
        exec(db_, "COMMIT");
        // Set after COMMIT has returned: if COMMIT throws, the flag stays false and the destructor
        // still rolls back.
        committed_ = true;
    }

private:
    std::unique_lock<std::mutex> lock_;
    DbConnection& db_;
    bool committed_ = false;
};

// Needs the tables to exist, so the constructor runs it after kSchema, in the same transaction. A
// second run finds the columns present and changes nothing.
void addMissingColumns(DbConnection& db)
{
    for (const auto& added : kAddedColumns) {
        Statement columns(db, std::string("PRAGMA table_info(") + added.table + ")");
        bool present = false;
        // Field 1 of a table_info row is the column's name. The loop has no early exit, so the
        // statement is read to its end before ALTER TABLE changes the same table.
        while (columns.step())
            present |= columns.text(1) == added.column;
        if (!present)
            exec(db, (std::string("ALTER TABLE ") + added.table + " ADD COLUMN " + added.column + " " +
                      added.definition)
                         .c_str());
    }
}

// Leaves out id and at, which the database fills in. It opens no transaction of its own: the
// caller's transaction makes the ledger row and the change it describes stand or fall together.
void appendLedger(DbConnection& db, const LedgerRecord& r)
{
    Statement insert(db,
                     "INSERT INTO ledger(kind, outcome, reason, card, device_id, amount_cents, quantity, etickets,"
                     " balance_cents, staff_card, function, nofreeplays, location_id, version, client, note)"
                     " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
    // The numbers follow the column list above. A new ledger column needs a place in that list, in
    // VALUES, in these binds, and in the SELECT lists of ledger() and migrateFrom().
    insert.bind(1, r.kind).bind(2, r.outcome).bind(3, r.reason).bind(4, r.card).bind(5, r.deviceId);
    insert.bind(6, r.amountCents).bind(7, r.quantity).bind(8, r.etickets).bind(9, r.balanceCents);
    insert.bind(10, r.staffCard).bind(11, r.function).bind(12, r.nofreeplays).bind(13, r.locationId);
    insert.bind(14, r.version).bind(15, r.client).bind(16, r.note);
    insert.run();
}

// A refusal for a card or device the back office does not know: only counted.
bool isStrangerRefusal(const std::string& reason)
{
    // Compares with the exact texts set by recordPlay, creditETickets, recordCourtesy,
    // recordStaffAction and recordVersion. If one is reworded there and not here, those refusals
    // become ledger rows instead of counts.
    return reason == "unknown card" || reason == "unknown device" || reason == "unknown staff card";
}

// The first refusal of a given hour, client, kind and reason inserts a row with count 1, and later
// ones add 1 to it. Three unknown cards from one client in the same hour and kind thus leave one
// row with count 3, and the card numbers themselves are not kept.
void countRefusal(DbConnection& db, const LedgerRecord& r, const std::string& hour)
{
    Statement upsert(db,
                     "INSERT INTO refusals(hour, client, kind, reason, count)"
                     " VALUES (?4, ?1, ?2, ?3, 1)"
                     " ON CONFLICT(hour, client, kind, reason) DO UPDATE SET count = refusals.count + 1");
    upsert.bind(1, r.client).bind(2, r.kind).bind(3, r.reason).bind(4, hour);
    upsert.run();
}

// Records a reader request's outcome: a ledger record, or a count for strangers.
void recordOutcome(DbConnection& db, LedgerRecord& record, const Outcome& outcome, const RequestContext& from,
                   std::int64_t now)
{
    record.outcome = outcome.accepted ? "accepted" : "refused";
    record.reason = outcome.reason;
    record.client = from.client;
    record.note = from.note;
    // The first 13 characters of the time are the date and hour, so 2024-05-01T12:34:56.000Z is
    // counted under 2024-05-01T12. Other refusals, such as an insufficient balance, concern a
    // known card or device and go to the ledger.
    if (!outcome.accepted && isStrangerRefusal(outcome.reason))
        countRefusal(db, record, utcText(now).substr(0, 13));
    else
        appendLedger(db, record);
}

// The answer kept under a record id, and the request it was given for.
struct KeptAnswer {
    // Compared with the text of a resent request, so that a record id reused for something else is
    // noticed and not answered with this reply.
    std::string request;
    ScriptReply reply;
};

// Gives nullopt when the id has not been stored, which tells inRecord to decide the request
// afresh.
std::optional<KeptAnswer> keptAnswer(DbConnection& db, const std::string& recordId)
{
    Statement query(db, "SELECT request, http_status, body FROM record_ids WHERE id = ?1");
    query.bind(1, recordId);
    if (!query.step())
        return std::nullopt;
    return KeptAnswer{query.text(0), ScriptReply{static_cast<int>(query.integer(1)), query.text(2)}};
}

// A plain INSERT, so a second row for the same id breaks the primary key. On PostgreSQL two
// servers can both find no kept answer for one id; the one that stores second fails here, its
// whole transaction is undone, and alone() runs it again, this time finding the first one's
// answer.
void keepAnswer(DbConnection& db, const RequestContext& from, const ScriptReply& reply, const std::string& at)
{
    Statement insert(db, "INSERT INTO record_ids(id, request, http_status, body, at) VALUES (?1, ?2, ?3, ?4, ?5)");
    insert.bind(1, from.recordId).bind(2, from.request).bind(3, std::int64_t{reply.httpStatus}).bind(4, reply.body);
    // The time comes from the caller's clock and not from the column default, so it is measured on
    // the clock of this Store.
    insert.bind(5, at);
    insert.run();
}

bool deviceExists(DbConnection& db, const std::string& deviceId)
{
    Statement query(db, "SELECT 1 FROM devices WHERE device_id = ?1");
    query.bind(1, deviceId);
    return query.step();
}

// Every column of the devices table, in table order; the names come from this list
// only, never from input, so they may be written into SQL text.
const std::vector<std::string>& deviceColumns()
{
    // Built once, on first use; C++ makes this initialization wait for other threads. device_id
    // has to stay first, because writeDevice binds it as ?1 and starts its UPDATE list at index 1.
    static const std::vector<std::string> columns = [] {
        std::vector<std::string> c{"device_id", "code"};
        for (const auto& tag : configurationTags())
            if (tag != "device_id")
                c.push_back(tag);
        // These two are not configuration tags, so they are added by hand. The secret column is
        // not in the list at all: device Fields do not carry it, and an UPDATE by writeDevice
        // leaves it as it was.
        c.push_back("version");
        c.push_back("max_etickets");
        return c;
    }();
    return columns;
}

// keyColumn goes into the SQL text, so it must be a literal; callers pass "device_id" or "code",
// both unique, so at most one row matches. With `lock` the row is held until the transaction ends,
// for callers that go on to change it or rely on it.
std::optional<Fields> readDevice(DbConnection& db, const char* keyColumn, const std::string& key, bool lock = false)
{
    std::string sql = "SELECT ";
    const auto& columns = deviceColumns();
    for (std::size_t i = 0; i < columns.size(); ++i)
        sql += (i ? ", " : "") + columns[i];
    sql += std::string(" FROM devices WHERE ") + keyColumn + " = ?1" + (lock ? forUpdate(db) : "");
    Statement query(db, sql);
    query.bind(1, key);
    if (!query.step())
        return std::nullopt;
    Fields fields;
    // The SELECT was built from this same list, so result field i belongs to columns[i].
    for (std::size_t i = 0; i < columns.size(); ++i)
        fields[columns[i]] = query.text(static_cast<int>(i));
    return fields;
}

// Accepts "price1_1", which has 8 characters, but not "pricecode", which has 9 and is checked as
// ordinary text.
bool isPriceTag(const std::string& tag) { return tag.size() == 8 && tag.starts_with("price") && tag.ends_with("_1"); }

// Checks one device value; throws InputError naming the device and the tag.
void checkDeviceValue(const std::string& device, const std::string& tag, const std::string& value)
{
    // Stays empty while the value is acceptable; whichever branch applies fills in the second half
    // of the message.
    std::string problem;
    // The order of the branches matters. device_id and the four price tags are configuration tags
    // too, so they have to be tested before the general branch, which would otherwise take them
    // with its looser text check.
    if (tag == "device_id" || tag == "code") {
        problem = replyTextProblem(value, false);
        if (problem.empty() && tag == "device_id" && value == "*")
            problem = "may not be \"*\" (it stands for every device in staff access)";
    } else if (isPriceTag(tag)) {
        if (!parseAmount(value))
            problem = "must be an amount such as \"1.00\"";
    } else if (tag == "max_etickets") {
        if (!parseCount(value, 7))
            problem = "must be a whole number of up to 7 digits";
    } else if (tag == "version") {
        // recordVersion writes this column with an UPDATE of its own and does not come through
        // here.
        problem = "is reported by the reader, not set";
    } else if (std::find(configurationTags().begin(), configurationTags().end(), tag) != configurationTags().end()) {
        problem = replyTextProblem(value, true);
    } else {
        problem = "is not a device field";
    }
    if (!problem.empty())
        throw InputError("device " + device + ": " + tag + " " + problem);
}

// Add requires that the entry is absent, Set that it is present, and Upsert takes either.
enum class Mode { Add, Set, Upsert };

// Lays the given fields over the stored row, or over deviceDefaults() for a new device, and writes
// all listed columns back. Setting only freeplay to 1 thus keeps the prices and the code. It must
// run inside a Transaction, since it reads first and then writes what it read.
void writeDevice(DbConnection& db, const std::string& deviceId, const Fields& given, Mode mode)
{
    // All values are checked before the database is read or changed; the first bad one ends the
    // call.
    for (const auto& [tag, value] : given)
        checkDeviceValue(deviceId.empty() ? "(new)" : deviceId, tag, value);
    // Locks an existing row, so that no change made in between is overwritten by the old values
    // read here. A new device has no row to lock; the operator lock of the callers' transactions
    // keeps two additions apart.
    auto existing = readDevice(db, "device_id", deviceId, true);
    if (mode == Mode::Add && existing)
        throw InputError("device " + deviceId + " already exists");
    if (mode == Mode::Set && !existing)
        throw InputError("device " + deviceId + " does not exist");
    if (mode == Mode::Set && given.count("device_id") && given.at("device_id") != deviceId)
        throw InputError("device " + deviceId + ": device_id cannot be changed");

    // A new device starts with an empty code, so one that is given none is caught by the check
    // below.
    Fields fields = existing ? *existing : deviceDefaults();
    for (const auto& [tag, value] : given)
        fields[tag] = value;
    // The defaults have no device_id, so a new device gets it here. Coming after the overlay, it
    // also makes sure that the row written is the row that was looked up.
    fields["device_id"] = deviceId;
    if (fields["code"].empty())
        throw InputError("device " + deviceId + ": code is missing");
    // The UNIQUE constraint would stop a second holder as well, but only with a database error;
    // looking first allows a message that names the holder. A device that keeps its code finds
    // itself here and passes.
    if (auto holder = readDevice(db, "code", fields["code"]); holder && holder->at("device_id") != deviceId)
        throw InputError("device " + deviceId + ": code " + fields["code"] + " already belongs to device " +
                         holder->at("device_id"));

    const auto& columns = deviceColumns();
    std::string sql;
    if (existing) {
        sql = "UPDATE devices SET ";
        // Index 0 is device_id, which the WHERE clause uses as ?1. The list therefore begins with
        // code = ?2, and parameter i + 1 belongs to columns[i] both here and in the INSERT, which
        // lets one bind loop serve the two.
        for (std::size_t i = 1; i < columns.size(); ++i)
            sql += (i > 1 ? ", " : "") + columns[i] + " = ?" + std::to_string(i + 1);
        sql += " WHERE device_id = ?1";
    } else {
        sql = "INSERT INTO devices(";
        std::string values;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            sql += (i ? ", " : "") + columns[i];
            values += (i ? ", ?" : "?") + std::to_string(i + 1);
        }
        sql += ") VALUES (" + values + ")";
    }
    Statement write(db, sql);
    for (std::size_t i = 0; i < columns.size(); ++i)
        write.bind(static_cast<int>(i + 1), fields[columns[i]]);
    write.run();
}

// Looks only at the values that are given; an empty optional means no change and passes.
void checkCardValues(const std::string& number, const CardChanges& c)
{
    if (auto problem = identifierProblem(number); !problem.empty())
        throw InputError("card number " + problem);
    // The limit is in cents: 999999999 is the 9999999.99 of the message.
    if (c.balanceCents && (*c.balanceCents < 0 || *c.balanceCents > 999999999))
        throw InputError("card " + number + ": balance must lie between 0.00 and 9999999.99");
    if (c.etickets && (*c.etickets < 0 || *c.etickets > 9999999999LL))
        throw InputError("card " + number + ": etickets must lie between 0 and 9999999999");
}

// Adds, changes or replaces a card, and writes the change of money and e-tickets to the
// ledger so that balances can always be checked against it.
void writeCard(DbConnection& db, const std::string& number, const CardChanges& changes, Mode mode, const std::string& why)
{
    checkCardValues(number, changes);
    // The row stays locked until the transaction ends. The differences for the ledger are taken
    // from these old values, so a play in between would make them wrong.
    const auto existing = readCard(db, number, true);
    if (mode == Mode::Add && existing)
        throw InputError("card " + number + " already exists");
    if (mode == Mode::Set && !existing)
        throw InputError("card " + number + " does not exist");
    // A new card starts with no money and no e-tickets, with e-tickets enabled and the card live,
    // unless the changes say otherwise.
    Card card = existing ? *existing : Card{number, 0, 0, false, true};
    if (changes.balanceCents)
        card.balanceCents = *changes.balanceCents;
    if (changes.etickets)
        card.etickets = *changes.etickets;
    if (changes.disableETicket)
        card.disableETicket = *changes.disableETicket;
    if (changes.liveCard)
        card.liveCard = *changes.liveCard;

    // One upsert serves all three modes, because the checks above have already refused an existing
    // card for Add and a missing one for Set.
    Statement write(db,
                    "INSERT INTO cards(number, balance_cents, etickets, disableeticket, livecard)"
                    " VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(number) DO UPDATE SET"
                    " balance_cents = excluded.balance_cents, etickets = excluded.etickets,"
                    " disableeticket = excluded.disableeticket, livecard = excluded.livecard");
    write.bind(1, number).bind(2, card.balanceCents).bind(3, card.etickets);
    write.bind(4, std::int64_t{card.disableETicket}).bind(5, std::int64_t{card.liveCard});
    write.run();

    // A new card counts from zero, so its first ledger row carries the whole opening balance.
    const std::int64_t oldBalance = existing ? existing->balanceCents : 0;
    const std::int64_t oldETickets = existing ? existing->etickets : 0;
    // Ledger rows hold differences. Raising a balance from 500 to 1200 cents writes an amount of
    // 700 and a balance of 1200. A new card gets a row even when it is empty; an existing card
    // whose flags alone change gets none. Importing the same card twice thus adds nothing the
    // second time.
    if (!existing || card.balanceCents != oldBalance || card.etickets != oldETickets) {
        LedgerRecord adjust;
        adjust.kind = "adjust";
        adjust.outcome = "accepted";
        adjust.reason = why;
        adjust.card = number;
        adjust.amountCents = card.balanceCents - oldBalance;
        adjust.etickets = card.etickets - oldETickets;
        adjust.balanceCents = card.balanceCents;
        appendLedger(db, adjust);
    }
}

// Null pointers mean that the part is not being changed, and it is not checked.
void checkStaffValues(const std::string& card, const std::string* staffId, const StaffAccess* access)
{
    if (auto problem = identifierProblem(card); !problem.empty())
        throw InputError("staff card number " + problem);
    if (staffId)
        if (auto problem = replyTextProblem(*staffId, false); !problem.empty())
            throw InputError("staff card " + card + ": staff_id " + problem);
    if (access)
        for (const auto& [device, levels] : *access) {
            if (auto problem = identifierProblem(device); !problem.empty())
                throw InputError("staff card " + card + ": access device " + problem);
            for (const auto& level : levels)
                if (auto problem = identifierProblem(level); !problem.empty())
                    throw InputError("staff card " + card + ": access level " + problem);
        }
}

// staffId and access are changed separately: an absent one keeps what is stored. All checks on the
// values come before the first statement, and the caller's transaction undoes the staff row if a
// later step fails.
void writeStaff(DbConnection& db, const std::string& card, const std::optional<std::string>& staffId,
                const std::optional<StaffAccess>& access, Mode mode)
{
    checkStaffValues(card, staffId ? &*staffId : nullptr, access ? &*access : nullptr);
    Statement find(db, "SELECT staff_id FROM staff WHERE card = ?1");
    find.bind(1, card);
    const bool exists = find.step();
    if (mode == Mode::Add && exists)
        throw InputError("staff card " + card + " already exists");
    if (mode == Mode::Set && !exists)
        throw InputError("staff card " + card + " does not exist");
    // Only Add and Upsert get this far with a missing card, and they cannot create it without the
    // staff_id that the table requires.
    if (!exists && !staffId)
        throw InputError("staff card " + card + ": staff_id is missing");
    if (staffId) {
        // The condition on the card lets a staff card be saved again with the staff_id it already
        // has; only another card holding it is a conflict.
        Statement holder(db, "SELECT card FROM staff WHERE staff_id = ?1 AND card <> ?2");
        holder.bind(1, *staffId).bind(2, card);
        if (holder.step())
            throw InputError("staff card " + card + ": staff_id " + *staffId + " already belongs to staff card " +
                             holder.text(0));
        Statement write(db, "INSERT INTO staff(card, staff_id) VALUES (?1, ?2)"
                            " ON CONFLICT(card) DO UPDATE SET staff_id = excluded.staff_id");
        write.bind(1, card).bind(2, *staffId);
        write.run();
    }
    // Access is replaced as a whole, not merged. A map that is given but empty removes every level
    // the card had, while an absent one leaves them alone.
    if (access) {
        Statement clear(db, "DELETE FROM staff_access WHERE card = ?1");
        clear.bind(1, card);
        clear.run();
        for (const auto& [device, levels] : *access)
            for (const auto& level : levels) {
                Statement add(db, "INSERT INTO staff_access(card, device_id, access_id) VALUES (?1, ?2, ?3)");
                add.bind(1, card).bind(2, device).bind(3, level);
                add.run();
            }
    }
}

}  // namespace

// Pass `lock` inside a transaction that will change the card on the strength of what is read: it
// keeps the balance from moving between the decision and the UPDATE. An unknown number gives
// nullopt.
std::optional<Card> readCard(DbConnection& db, const std::string& number, bool lock)
{
    Statement query(db, std::string("SELECT number, balance_cents, etickets, disableeticket, livecard FROM cards"
                                    " WHERE number = ?1") +
                            (lock ? forUpdate(db) : ""));
    query.bind(1, number);
    if (!query.step())
        return std::nullopt;
    return Card{query.text(0), query.integer(1), query.integer(2), query.integer(3) != 0, query.integer(4) != 0};
}

// Quotes only where a reader of the line could mistake where the value ends. abc stays abc, an
// empty value becomes "", a b becomes "a b", and a"b becomes "a\"b". Inside quotes a backslash is
// doubled, so it cannot be taken for an escape.
std::string quoteValue(const std::string& value)
{
    if (!value.empty() && value.find_first_of(" =\"") == std::string::npos)
        return value;
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// Feeds deviceColumns() and checkDeviceValue(). A new tag also needs a column in the schemas and a
// default in deviceDefaults(); without the default a new device would get an empty text for it.
const std::vector<std::string>& configurationTags()
{
    static const std::vector<std::string> tags{
        "ticketspeed",  "device_id",        "location_id", "description",     "price1_1",
        "price2_1",     "price3_1",         "price4_1",    "lockout_seconds", "gameclassification",
        "coinpulses",   "coinspeed",        "coinreverse", "freeplay",        "screenorientation",
        "randompayout", "swipemultiplier",  "outoforder",  "activeblinkcolorclass",
        "swipetocollect", "eachticketworth", "pricecode"};
    return tags;
}

// What a new device has until told otherwise. device_id is absent because writeDevice sets it, and
// code is empty so that leaving it out is noticed.
const Fields& deviceDefaults()
{
    static const Fields defaults{
        {"code", ""},
        {"ticketspeed", "1"},
        {"location_id", "0"},
        {"description", "Unknown"},
        {"price1_1", "1.00"},
        {"price2_1", "1.00"},
        {"price3_1", "1.00"},
        {"price4_1", "1.00"},
        {"lockout_seconds", "0"},
        {"gameclassification", "1"},
        {"coinpulses", "4"},
        {"coinspeed", "0"},
        {"coinreverse", "0"},
        {"freeplay", "0"},
        {"screenorientation", "Normal"},
        {"randompayout", "0"},
        {"swipemultiplier", "0"},
        {"outoforder", "0"},
        {"activeblinkcolorclass", ""},
        {"swipetocollect", "0"},
        {"eachticketworth", "1"},
        {"pricecode", "11"},
        {"version", ""},
        {"max_etickets", "5000"},
    };
    return defaults;
}

// Puts a record on one line as key=value pairs. Empty texts and absent numbers are left out, but a
// stored 0 is printed, since the optional tells zero from nothing. The fixed order of the calls
// below is the order of the fields in the line.
std::string formatLedgerLine(const LedgerRecord& r)
{
    std::ostringstream line;
    line << '#' << r.id << ' ' << r.at << ' ' << r.kind << ' ' << r.outcome;
    auto text = [&](const char* key, const std::string& value) {
        if (!value.empty())
            line << ' ' << key << '=' << quoteValue(value);
    };
    auto money = [&](const char* key, const std::optional<std::int64_t>& cents) {
        if (cents)
            line << ' ' << key << '=' << formatCents(*cents);
    };
    auto count = [&](const char* key, const std::optional<std::int64_t>& value) {
        if (value)
            line << ' ' << key << '=' << *value;
    };
    text("card", r.card);
    text("device_id", r.deviceId);
    money("amount", r.amountCents);
    count("quantity", r.quantity);
    count("etickets", r.etickets);
    money("balance", r.balanceCents);
    text("staffcardnum", r.staffCard);
    text("function", r.function);
    count("nofreeplays", r.nofreeplays);
    text("location_id", r.locationId);
    text("version", r.version);
    text("reason", r.reason);
    text("client", r.client);
    text("note", r.note);
    return line.str();
}

// ---- connections ------------------------------------------------------------------------

class Store::Lease {
public:
    // Declare the Lease before any Transaction or Statement that uses it. Locals are destroyed in
    // reverse order, so the rollback then runs while the connection is still held, and it goes
    // back to the pool clean of open work.
    explicit Lease(Store& store) : store_(store), db_(store.acquire()) {}
    ~Lease() { store_.release(std::move(db_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // Lets the lease be passed wherever a DbConnection& is expected; the reference is good only
    // while the lease lives.
    operator DbConnection&() const { return *db_; }
    DbConnection* operator->() const { return db_.get(); }

private:
    Store& store_;
    std::unique_ptr<DbConnection> db_;
};

Store::Store(std::string path, Options options) : path_(std::move(path)), options_(options)
{
    // Must be set before the Lease below: with an empty pool the lease calls openConnection(),
    // which chooses the database by dialect_.
    dialect_ = isPostgresAddress(path_) ? Dialect::PostgreSQL : Dialect::SQLite;
    Lease db(*this);
    if (dialect_ == Dialect::SQLite) {
        {
            Statement mode(db, "PRAGMA journal_mode=WAL");
            if (!mode.step() || mode.text(0) != "wal")
                throw StorageError(path_ + ": the database cannot use write-ahead logging");
        }
        // Tables and added columns go in as one transaction, so a failure halfway does not leave a
        // partly updated file.
        Transaction tx(db, &writeMutex_);
        exec(db, kSchema);
        addMissingColumns(db);
        tx.commit();
    } else {
        // Several servers may start at once on a new database: the lock makes the second
        // wait for the first one's tables instead of failing on them.
        Transaction tx(db, nullptr);
        exec(db, kSchemaPostgres);
        tx.commit();
    }
}

Store::~Store() = default;

std::unique_ptr<DbConnection> Store::openConnection()
{
    if (dialect_ == Dialect::PostgreSQL)
        return openPostgres(path_, options_.busyTimeoutMs);
    return openSqlite(path_, options_.busyTimeoutMs);
}

// Takes the connection returned last, or opens one when none is idle. The pool thus grows to as
// many connections as were in use at once. Opening happens after the mutex is released, so a slow
// connect does not hold up threads that could use an idle one.
std::unique_ptr<DbConnection> Store::acquire()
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

// Runs from the destructor of Lease. A null or unhealthy connection is simply destroyed with the
// parameter and never returns to the pool.
void Store::release(std::unique_ptr<DbConnection> db)
{
    // A connection whose server went away is dropped; the next request opens a new one.
    if (!db || !db->healthy())
        return;
    std::lock_guard lock(poolMutex_);
    idle_.push_back(std::move(db));
}

// ---- reader requests --------------------------------------------------------------------

void Store::withConnection(const std::function<void(DbConnection&)>& work)
{
    Lease db(*this);
    work(db);
}

// If `work` throws, commit() is skipped and the Transaction rolls back. The kind is the default,
// Operator, so on PostgreSQL such work runs one piece at a time across servers.
void Store::inTransaction(const std::function<void(DbConnection&)>& work)
{
    Lease db(*this);
    Transaction tx(db, &writeMutex_);
    work(db);
    tx.commit();
}

std::optional<Fields> Store::deviceByCode(const std::string& code)
{
    Lease db(*this);
    return readDevice(db, "code", code);
}

std::optional<Fields> Store::deviceById(const std::string& deviceId)
{
    Lease db(*this);
    return readDevice(db, "device_id", deviceId);
}

std::optional<Card> Store::card(const std::string& number)
{
    Lease db(*this);
    return readCard(db, number);
}

std::optional<std::string> Store::staffIdOfCard(const std::string& card)
{
    Lease db(*this);
    Statement query(db, "SELECT staff_id FROM staff WHERE card = ?1");
    query.bind(1, card);
    if (!query.step())
        return std::nullopt;
    return query.text(0);
}

// Starts from the staff id, not from the card number, and reaches the access rows through the
// staff table. A row for "*" counts for whatever device is asked about.
bool Store::staffPermitted(const std::string& staffId, const std::string& deviceId, const std::string& accessId)
{
    Lease db(*this);
    Statement query(db,
                    "SELECT 1 FROM staff JOIN staff_access ON staff_access.card = staff.card"
                    " WHERE staff.staff_id = ?1 AND staff_access.device_id IN (?2, '*') AND staff_access.access_id = ?3");
    query.bind(1, staffId).bind(2, deviceId).bind(3, accessId);
    return query.step();
}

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
struct Store::GroupedWork {
    // Points at the caller's function, which stays valid because inGroup does not return before
    // the work is done.
    const std::function<void(DbConnection&)>* work;
    // Set by the committing thread and thrown again on the thread that owns the work. Null after
    // the commit means that the work was stored.
    std::exception_ptr error;
    // Read and written under groupMutex_; once it is true, the owner may return and this object is
    // gone.
    bool done = false;
};

void Store::inGroup(const std::function<void(DbConnection&)>& work)
{
    if (dialect_ == Dialect::PostgreSQL)
        return alone(work);
    // Lives on the waiting thread's stack while pending_ and the group hold its address, so this
    // function must not leave before `done` is set.
    GroupedWork mine{&work, nullptr, false};
    std::unique_lock lock(groupMutex_);
    pending_.push_back(&mine);
    // Whoever finds no commit in progress commits everything pending, its own work
    // included; work arriving meanwhile waits for the next group. So a lone record is
    // committed at once, and under load each sync carries the records that queued while
    // the previous one ran.
    while (!mine.done) {
        // The loop tests again after each wake-up: the finished group may not have included this
        // work, and another thread may already be committing the next one.
        if (committing_) {
            groupChanged_.wait(lock);
            continue;
        }
        committing_ = true;
        std::vector<GroupedWork*> group;
        // Takes everything queued and leaves pending_ empty for newcomers. This thread's own work
        // is in it, since it was queued above and no other commit is running.
        group.swap(pending_);
        // The mutex is free during the commit, so other requests can queue meanwhile. committing_
        // is what keeps a second thread from starting a group. commitGroup must not throw, or the
        // flag would stay set and later callers would wait forever.
        lock.unlock();
        commitGroup(group);
        lock.lock();
        committing_ = false;
        ++groupCommits_;
        // Marked under the mutex and only after the commit has ended, well or badly. The members
        // must not be touched once the mutex is released again, since their owners may then
        // return.
        for (GroupedWork* member : group)
            member->done = true;
        // Wakes all waiters: the members of this group, which leave, and those that came later,
        // one of which leads the next group.
        groupChanged_.notify_all();
    }
    if (mine.error)
        std::rethrow_exception(mine.error);
}

// Runs on the thread that commits the group. Never throws: every failure is handed to the
// work it concerns, and a failed commit to all of them.
void Store::commitGroup(const std::vector<GroupedWork*>& group)
{
    try {
        // One connection and one transaction carry the whole group. Later members see what earlier
        // ones changed, so two plays on one card in the same group are each decided on the right
        // balance.
        Lease db(*this);
        Transaction tx(db, &writeMutex_);
        for (GroupedWork* member : group) {
            // Gives each piece of work its own undo point: if the second of three fails, it alone
            // is undone and the other two are still committed.
            exec(db, "SAVEPOINT record");
            try {
                (*member->work)(db);
                exec(db, "RELEASE record");
            } catch (...) {
                // Kept before anything else is tried, so the member reports its own error even
                // when the whole group then fails.
                member->error = std::current_exception();
                // Some errors (a full disk, an I/O error) end the whole transaction: then
                // the records before this one are gone too, and the group fails.
                if (!db->inTransaction())
                    throw StorageError("the transaction was rolled back, nothing was stored");
                // ROLLBACK TO undoes the work but leaves the savepoint open, so it is released as
                // well, before the next member opens one of the same name.
                db->exec("ROLLBACK TO record; RELEASE record");
            }
        }
        tx.commit();
    } catch (...) {
        // Reached when the connection, BEGIN, COMMIT or a lost transaction failed the group.
        // Members that already have an error of their own keep it; the rest, including those whose
        // work had run well, learn here that nothing was stored.
        const auto error = std::current_exception();
        for (GroupedWork* member : group)
            if (!member->error)
                member->error = error;
    }
}

// PostgreSQL: each record is a transaction of its own on a connection of its own, so
// records of different cards run side by side (the server groups the syncs of commits
// that arrive together). A transaction that lost a race (a deadlock, or a record id that
// another server stored first) is run again from the start.
void Store::alone(const std::function<void(DbConnection&)>& work)
{
    constexpr int kAttempts = 20;
    // No end condition: the loop is left by returning after a commit or by an exception. Errors
    // other than RetryableError pass straight through to the caller.
    for (int attempt = 1;; ++attempt) {
        try {
            // Lease and Transaction are made afresh on each attempt, so a lost attempt is rolled
            // back and its connection returned before the next begins. `work` can run several
            // times and must not rely on results of an earlier run.
            Lease db(*this);
            Transaction tx(db, nullptr, Transaction::Kind::Record);
            work(db);
            tx.commit();
            std::lock_guard lock(groupMutex_);
            ++groupCommits_;
            return;
        } catch (const RetryableError&) {
            // After the twentieth lost attempt the caller gets a StorageError, so a request cannot
            // go round for ever.
            if (attempt == kAttempts)
                throw StorageError("the database kept meeting concurrent changes, nothing was stored");
        }
    }
}

// Read under one lock, so the three values describe the same moment. The count also includes
// SQLite groups whose commit failed, but on PostgreSQL only commits that succeeded.
Store::GroupState Store::groupState() const
{
    std::lock_guard lock(groupMutex_);
    return {committing_, pending_.size(), groupCommits_};
}

// The common path of the recorded reader requests. `decide` sets the outcome and may change tables
// and the ledger row; `answer` then turns the outcome into the reply. Refusals are recorded and
// kept in the same way as acceptances, so a resend of a refused request gets the same refusal even
// if the card has been topped up since.
template <typename O, typename Decide>
O Store::inRecord(LedgerRecord record, const RequestContext& from, const AnswerFor<O>& answer, Decide decide)
{
    // Checked before any work, since keepAnswer below takes the answer out of its optional without
    // asking. Without a record id the answer may be absent.
    if (!from.recordId.empty() && !answer)
        throw std::logic_error("a record with a record id needs an answer to keep");
    O outcome;
    inGroup([&](DbConnection& db) {
        // The work may be run again after a lost race, so nothing of the earlier attempt may
        // remain in the outcome.
        outcome = O{};
        if (!from.recordId.empty()) {
            // A resend ends here: no second debit and no second ledger row. Only `answer` and
            // `repeated` are filled in, so callers must not read `accepted` or balances from a
            // repeated outcome.
            if (auto kept = keptAnswer(db, from.recordId)) {
                if (kept->request != from.request)
                    throw RecordIdConflict("record id already used for another request");
                outcome.answer = std::move(kept->reply);
                outcome.repeated = true;
                return;
            }
        }
        // A fresh copy per attempt, for `decide` to change; the filled-in request fields stay as
        // they were for a rerun.
        LedgerRecord row = record;
        decide(db, row, outcome);
        // Comes after `decide`, whose verdict it writes, and in the same transaction as the
        // changes `decide` made. If writing the row fails, the debit or credit goes too.
        recordOutcome(db, row, outcome, from, now());
        if (answer)
            outcome.answer = answer(outcome);
        if (!from.recordId.empty())
            keepAnswer(db, from, *outcome.answer, utcText(now()));
    });
    return outcome;
}

PlayOutcome Store::recordPlay(const std::string& card, const std::string& deviceId, std::int64_t amountCents,
                              std::int64_t quantity, const RequestContext& from,
                              const AnswerFor<PlayOutcome>& answer)
{
    // The amounts are stored as asked, also when the play is refused; the outcome column tells the
    // two apart.
    LedgerRecord play;
    play.kind = "play";
    play.card = card;
    play.deviceId = deviceId;
    play.amountCents = amountCents;
    play.quantity = quantity;
    return inRecord<PlayOutcome>(play, from, answer, [&](DbConnection& db, LedgerRecord& record, PlayOutcome& outcome) {
        // Locked from here to the commit, so the balance tested below is the balance debited. Only
        // plays of the same card wait for each other.
        const auto current = readCard(db, card, true);
        // Set before the verdict, so a refused play can still show the current balance.
        if (current)
            outcome.balanceCents = current->balanceCents;
        const auto device = readDevice(db, "device_id", deviceId);
        // A reader charges one of its prices; any other amount is not a play of this game.
        auto isPrice = [&] {
            for (const char* tag : {"price1_1", "price2_1", "price3_1", "price4_1"})
                if (parseAmount(device->at(tag)) == amountCents)
                    return true;
            return false;
        };
        // The order decides which reason is given, and it protects the later tests: isPrice() uses
        // `device` and the balance test uses `current`, so both must be known to exist by then. A
        // balance equal to the price is enough: 100 cents pay for a play of 100 and leave 0.
        if (!device)
            outcome.reason = "unknown device";
        else if (!current)
            outcome.reason = "unknown card";
        else if (!current->liveCard)
            // A card the operator has switched off (lost, stolen, under dispute) pays
            // for nothing, even a play a reader held while it was offline.
            outcome.reason = "card is disabled";
        else if (!isPrice())
            outcome.reason = "amount is not one of the device's prices";
        else if (current->balanceCents < amountCents)
            outcome.reason = "insufficient balance";

        // An empty reason is the acceptance. With a balance of 500 and an amount of 100, the
        // UPDATE and the computed value both give 400, because the row has been locked since it
        // was read.
        if (outcome.reason.empty()) {
            Statement debit(db, "UPDATE cards SET balance_cents = balance_cents - ?1 WHERE number = ?2");
            debit.bind(1, amountCents).bind(2, card);
            debit.run();
            outcome.accepted = true;
            outcome.balanceCents = current->balanceCents - amountCents;
            record.balanceCents = outcome.balanceCents;
        } else if (current) {
            // The ledger row of a refused play shows the untouched balance; for an unknown card
            // the field stays empty.
            record.balanceCents = current->balanceCents;
        }
    });
}

CreditOutcome Store::creditETickets(const std::string& card, const std::string& deviceId, std::int64_t etickets,
                                    const RequestContext& from, const AnswerFor<CreditOutcome>& answer)
{
    LedgerRecord credit;
    credit.kind = "eticket";
    credit.card = card;
    credit.deviceId = deviceId;
    credit.etickets = etickets;
    return inRecord<CreditOutcome>(credit, from, answer, [&](DbConnection& db, LedgerRecord&, CreditOutcome& outcome) {
        // The lock also keeps two credits of one card apart, so the second sees the first in the
        // hourly sum and the limit cannot be passed by sending both at once.
        const auto current = readCard(db, card, true);
        if (current)
            outcome.etickets = current->etickets;
        const auto device = readDevice(db, "device_id", deviceId);
        // The hour is the last 3600 seconds, not the hour on the clock. Only accepted credits
        // count, so refused attempts do not use up the limit. An aggregate without GROUP BY gives
        // one row even when nothing matches, and COALESCE makes that a 0.
        auto creditedThisHour = [&] {
            Statement sum(db,
                          "SELECT COALESCE(SUM(etickets), 0) FROM ledger WHERE card = ?1 AND kind = 'eticket'"
                          " AND outcome = 'accepted' AND at >= ?2");
            sum.bind(1, card).bind(2, utcText(now() - 3600));
            sum.step();
            return sum.integer(0);
        };
        // The sum over the ledger comes last, so it is read only when the cheaper tests have
        // passed. A max_etickets that cannot be read as a count is taken as 0 and refuses any
        // positive credit. With a limit of 1000 an hour, 900 already credited and 100 more are
        // accepted, while 101 more are refused.
        if (!device)
            outcome.reason = "unknown device";
        else if (!current)
            outcome.reason = "unknown card";
        else if (current->disableETicket)
            outcome.reason = "e-tickets are disabled for this card";
        else if (etickets > parseCount(device->at("max_etickets")).value_or(0))
            outcome.reason = "more e-tickets than this device may credit at once";
        else if (creditedThisHour() + etickets > options_.cardETicketsPerHour)
            outcome.reason = "the card has reached its e-ticket limit for this hour";

        // Adds to the stored number, and inRecord writes the ledger row with the same amount,
        // which keeps the two equal for checkLedger.
        if (outcome.reason.empty()) {
            Statement credit(db, "UPDATE cards SET etickets = etickets + ?1 WHERE number = ?2");
            credit.bind(1, etickets).bind(2, card);
            credit.run();
            outcome.accepted = true;
            outcome.etickets = current->etickets + etickets;
        }
    });
}

namespace {

// The levels a staff card holds at a device, from its own entry and from "*".
std::set<std::string> staffLevels(DbConnection& db, const std::string& staffCard, const std::string& deviceId)
{
    Statement access(db, "SELECT access_id FROM staff_access WHERE card = ?1 AND device_id IN (?2, '*')");
    access.bind(1, staffCard).bind(2, deviceId);
    // A set, so a level granted both at the device and through "*" appears once. It is empty for
    // an unknown staff card as well as for one without access here.
    std::set<std::string> levels;
    while (access.step())
        levels.insert(access.text(0));
    return levels;
}

bool staffCardExists(DbConnection& db, const std::string& staffCard)
{
    Statement find(db, "SELECT 1 FROM staff WHERE card = ?1");
    find.bind(1, staffCard);
    return find.step();
}

}  // namespace

// Records the free plays without changing the card or the device. The verdict rests on the device
// and the staff card alone; the customer's card number is stored as it was given.
Outcome Store::recordCourtesy(const std::string& card, const std::string& deviceId, std::int64_t nofreeplays,
                              const std::string& staffCard, const RequestContext& from,
                              const AnswerFor<Outcome>& answer)
{
    LedgerRecord courtesy;
    courtesy.kind = "courtesy";
    courtesy.card = card;
    courtesy.deviceId = deviceId;
    courtesy.nofreeplays = nofreeplays;
    courtesy.staffCard = staffCard;
    return inRecord<Outcome>(courtesy, from, answer, [&](DbConnection& db, LedgerRecord&, Outcome& outcome) {
        // An unknown staff card is told apart from one without access because they are recorded
        // differently: the first is only counted, the second gets a ledger row.
        if (!deviceExists(db, deviceId))
            outcome.reason = "unknown device";
        else if (!staffCardExists(db, staffCard))
            outcome.reason = "unknown staff card";
        else if (staffLevels(db, staffCard, deviceId).empty())
            outcome.reason = "staff card has no access at this device";
        outcome.accepted = outcome.reason.empty();
    });
}

Outcome Store::recordStaffAction(const std::string& staffCard, const std::string& deviceId,
                                 const std::string& function, std::int64_t nofreeplays, const std::string& locationId,
                                 const RequestContext& from, const AnswerFor<Outcome>& answer)
{
    // The reader changes free play and out of order locally; the back office follows so
    // that the next device-status poll does not switch them back. Those four switch the
    // game for every customer and are the administrator's; free coin-ups are any staff's.
    struct Effect {
        // Pasted into the UPDATE as a column name, so it may come only from the table below. Null
        // means that there is nothing to switch.
        const char* column;
        const char* value;
        const char* level;  // access id required; nullptr: any access at the device
    };
    // Keyed by the function code as text. A code that is not listed is refused; to support one,
    // add a row here with the column, value and level it needs.
    static const std::map<std::string, Effect> effects{
        {"1", {nullptr, nullptr, nullptr}},  // free coin-ups granted: recorded only
        {"2", {"freeplay", "1", "1"}},       // free play on
        {"25", {"freeplay", "0", "1"}},      // free play off
        {"23", {"outoforder", "1", "1"}},    // out of order on
        {"24", {"outoforder", "0", "1"}},    // out of order off
    };
    LedgerRecord action;
    action.kind = "staff_action";
    action.deviceId = deviceId;
    action.staffCard = staffCard;
    action.function = function;
    action.nofreeplays = nofreeplays;
    action.locationId = locationId;
    return inRecord<Outcome>(action, from, answer, [&](DbConnection& db, LedgerRecord&, Outcome& outcome) {
        const auto effect = effects.find(function);
        if (!deviceExists(db, deviceId)) {
            outcome.reason = "unknown device";
        } else if (effect == effects.end()) {
            outcome.reason = "unknown function code";
        } else {
            // An unknown staff card has no levels and gets the same refusal as one without access.
            // Function 24, for example, requires "1" among the levels, while function 1 is content
            // with any level at all.
            const auto levels = staffLevels(db, staffCard, deviceId);
            if (levels.empty())
                outcome.reason = "staff card has no access at this device";
            else if (effect->second.level && !levels.count(effect->second.level))
                outcome.reason = "this function needs the administrator level";
        }

        if (outcome.reason.empty()) {
            // Null for function 1, which is then accepted and recorded without touching the
            // device.
            if (const char* column = effect->second.column) {
                Statement apply(db, std::string("UPDATE devices SET ") + column + " = ?1 WHERE device_id = ?2");
                apply.bind(1, std::string(effect->second.value)).bind(2, deviceId);
                apply.run();
            }
            outcome.accepted = true;
        }
    });
}

Outcome Store::recordVersion(const std::string& deviceId, const std::string& version, const RequestContext& from,
                              const AnswerFor<Outcome>& answer)
{
    LedgerRecord report;
    report.kind = "version";
    report.deviceId = deviceId;
    report.version = version;
    return inRecord<Outcome>(report, from, answer, [&](DbConnection& db, LedgerRecord&, Outcome& outcome) {
        // Returning here ends only the decision: inRecord still counts the refusal and keeps its
        // answer.
        if (!deviceExists(db, deviceId)) {
            outcome.reason = "unknown device";
            return;
        }
        Statement update(db, "UPDATE devices SET version = ?1 WHERE device_id = ?2");
        update.bind(1, version).bind(2, deviceId);
        update.run();
        outcome.accepted = true;
    });
}

// Gives nullopt both for an unknown code and for a device whose secret is empty, so callers cannot
// tell the two apart from this.
std::optional<DeviceKey> Store::deviceKey(const std::string& code)
{
    Lease db(*this);
    Statement query(db, "SELECT device_id, secret FROM devices WHERE code = ?1 AND secret <> ''");
    query.bind(1, code);
    if (!query.step())
        return std::nullopt;
    return DeviceKey{query.text(0), query.text(1)};
}

// The new secret takes the place of the old one at once, with no time in which both are valid. It
// is returned only after the commit, so the caller never holds one that was not stored.
std::string Store::rotateDeviceSecret(const std::string& code)
{
    const std::string secret = newDeviceSecret();
    Lease db(*this);
    Transaction tx(db, &writeMutex_);
    Statement update(db, "UPDATE devices SET secret = ?1 WHERE code = ?2");
    update.bind(1, secret).bind(2, code);
    update.run();
    // The code is unique, so the UPDATE changes one row or none. With none the exception leaves
    // the transaction to roll back.
    if (db->changes() != 1)
        throw InputError("no device has the code " + code);
    tx.commit();
    return secret;
}

std::vector<RefusalCount> Store::refusals()
{
    Lease db(*this);
    Statement query(db, "SELECT hour, client, kind, reason, count FROM refusals ORDER BY hour, client, kind, reason");
    std::vector<RefusalCount> result;
    while (query.step())
        result.push_back({query.text(0), query.text(1), query.text(2), query.text(3), query.integer(4)});
    return result;
}

// Unlike setCard, which sets a balance, this adds to whatever the card holds, so plays made
// meanwhile are not lost.
std::int64_t Store::topUpCard(const std::string& number, std::int64_t amountCents)
{
    Lease db(*this);
    Transaction tx(db, &writeMutex_);
    const auto current = readCard(db, number, true);
    if (!current)
        throw InputError("card " + number + " does not exist");
    // The sum has to pass the same limit as a balance set directly. A card with 999999900 cents
    // cannot take another 100, as 1000000000 is over 999999999; it is refused and keeps what it
    // had.
    const std::int64_t balance = current->balanceCents + amountCents;
    checkCardValues(number, CardChanges{balance, {}, {}, {}});
    Statement credit(db, "UPDATE cards SET balance_cents = balance_cents + ?1 WHERE number = ?2");
    credit.bind(1, amountCents).bind(2, number);
    credit.run();
    LedgerRecord adjust;
    adjust.kind = "adjust";
    adjust.outcome = "accepted";
    adjust.reason = "card add --amount";
    adjust.card = number;
    adjust.amountCents = amountCents;
    // Zero rather than empty: the row says that e-tickets did not change, and it adds nothing to
    // the sum in checkLedger.
    adjust.etickets = 0;
    adjust.balanceCents = balance;
    appendLedger(db, adjust);
    tx.commit();
    return balance;
}

// ---- operator commands ------------------------------------------------------------------

void Store::importSeed(const SeedData& seed)
{
    // The whole seed is one transaction, so a bad entry near its end also undoes the devices and
    // cards already written.
    Lease db(*this);
    Transaction tx(db, &writeMutex_);
    // Devices come first because the status section changes devices that must exist by then,
    // including those added by this same seed.
    for (const auto& device : seed.devices) {
        const auto id = device.find("device_id");
        if (id == device.end())
            throw InputError("a device has no device_id");
        if (auto problem = replyTextProblem(id->second, false); !problem.empty())
            throw InputError("device_id " + problem);
        writeDevice(db, id->second, device, Mode::Upsert);
    }
    for (const auto& card : seed.cards)
        writeCard(db, card.number,
                  CardChanges{card.balanceCents, card.etickets, card.disableETicket, card.liveCard}, Mode::Upsert,
                  "import");
    for (const auto& staff : seed.staff)
        writeStaff(db, staff.card, staff.staffId, staff.access, Mode::Upsert);
    for (const auto& [deviceId, status] : seed.status) {
        if (!deviceExists(db, deviceId))
            throw InputError("status for device " + deviceId + ", which does not exist");
        // Set changes only the tags in the status entry, laid over what the device section has
        // just written.
        writeDevice(db, deviceId, status, Mode::Set);
    }
    tx.commit();
}

void Store::addCard(const Card& card)
{
    Lease db(*this);
    Transaction tx(db, &writeMutex_);
    writeCard(db, card.number, CardChanges{card.balanceCents, card.etickets, card.disableETicket, card.liveCard},
              Mode::Add, "card add");
    tx.commit();
}

void Store::setCard(const std::string& number, const CardChanges& changes)
{
    Lease db(*this);
    Transaction tx(db, &writeMutex_);
    writeCard(db, number, changes, Mode::Set, "card set");
    tx.commit();
}

std::vector<Card> Store::cards()
{
    Lease db(*this);
    Statement query(db, "SELECT number, balance_cents, etickets, disableeticket, livecard FROM cards ORDER BY number");
    std::vector<Card> result;
    while (query.step())
        result.push_back(
            Card{query.text(0), query.integer(1), query.integer(2), query.integer(3) != 0, query.integer(4) != 0});
    return result;
}

// The identity is checked before a connection is taken, because writeDevice builds its messages
// around the id.
void Store::addDevice(const Fields& fields)
{
    const auto id = fields.find("device_id");
    if (id == fields.end())
        throw InputError("device_id is missing");
    if (!fields.count("code"))
        throw InputError("code is missing");
    if (auto problem = replyTextProblem(id->second, false); !problem.empty())
        throw InputError("device_id " + problem);
    Lease db(*this);
    Transaction tx(db, &writeMutex_);
    writeDevice(db, id->second, fields, Mode::Add);
    tx.commit();
}

void Store::setDevice(const std::string& deviceId, const Fields& changes)
{
    Lease db(*this);
    Transaction tx(db, &writeMutex_);
    writeDevice(db, deviceId, changes, Mode::Set);
    tx.commit();
}

// Reads the ids first and then each device through readDevice, so the fields are the same as those
// of a single lookup.
std::vector<Fields> Store::devices()
{
    Lease db(*this);
    Statement ids(db, "SELECT device_id FROM devices ORDER BY device_id");
    std::vector<Fields> result;
    while (ids.step())
        result.push_back(*readDevice(db, "device_id", ids.text(0)));
    return result;
}

void Store::addStaff(const StaffCard& staff)
{
    Lease db(*this);
    Transaction tx(db, &writeMutex_);
    writeStaff(db, staff.card, staff.staffId, staff.access, Mode::Add);
    tx.commit();
}

// An absent argument keeps the stored value; a given access map replaces all the card's levels.
void Store::setStaff(const std::string& card, const std::optional<std::string>& staffId,
                     const std::optional<StaffAccess>& access)
{
    Lease db(*this);
    Transaction tx(db, &writeMutex_);
    writeStaff(db, card, staffId, access, Mode::Set);
    tx.commit();
}

std::vector<StaffCard> Store::staff()
{
    Lease db(*this);
    std::vector<StaffCard> result;
    Statement query(db, "SELECT card, staff_id FROM staff ORDER BY card");
    while (query.step())
        result.push_back(StaffCard{query.text(0), query.text(1), {}});
    // The cards are collected first and their levels added afterwards, so a staff card without
    // access is still listed, with an empty map.
    for (auto& member : result) {
        Statement access(db, "SELECT device_id, access_id FROM staff_access WHERE card = ?1");
        access.bind(1, member.card);
        while (access.step())
            member.access[access.text(0)].insert(access.text(1));
    }
    return result;
}

// Returns the records after the given id, oldest first. Passing the id of the last record seen
// gives only what is new.
std::vector<LedgerRecord> Store::ledger(std::int64_t afterId)
{
    Lease db(*this);
    Statement query(db,
                    "SELECT id, at, kind, outcome, reason, card, device_id, amount_cents, quantity, etickets,"
                    " balance_cents, staff_card, function, nofreeplays, location_id, version, client, note"
                    " FROM ledger WHERE id > ?1 ORDER BY id");
    query.bind(1, afterId);
    std::vector<LedgerRecord> result;
    while (query.step()) {
        LedgerRecord r;
        r.id = query.integer(0);
        r.at = query.text(1);
        r.kind = query.text(2);
        r.outcome = query.text(3);
        r.reason = query.text(4);
        r.card = query.text(5);
        r.deviceId = query.text(6);
        // The optional form keeps an absent amount apart from a stored 0, a difference that
        // formatLedgerLine shows.
        r.amountCents = query.optionalInteger(7);
        r.quantity = query.optionalInteger(8);
        r.etickets = query.optionalInteger(9);
        r.balanceCents = query.optionalInteger(10);
        r.staffCard = query.text(11);
        r.function = query.text(12);
        r.nofreeplays = query.optionalInteger(13);
        r.locationId = query.text(14);
        r.version = query.text(15);
        r.client = query.text(16);
        r.note = query.text(17);
        result.push_back(std::move(r));
    }
    return result;
}

// Gives 0 for an empty ledger. The aggregate returns a row in any case, so the result of step()
// needs no test.
std::int64_t Store::lastLedgerId()
{
    Lease db(*this);
    Statement query(db, "SELECT COALESCE(MAX(id), 0) FROM ledger");
    query.step();
    return query.integer(0);
}

std::vector<std::string> Store::checkLedger()
{
    Lease db(*this);
    // One snapshot for both tables, so a play committed meanwhile cannot show in one only.
    // (Read only: on PostgreSQL a REPEATABLE READ transaction gives it, and takes no lock.)
    exec(db, db->dialect() == Dialect::PostgreSQL ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" : "BEGIN");
    // Ends the read transaction on every way out. It is declared after the Lease and so runs
    // before the connection goes back to the pool, which must not receive one with a transaction
    // open. A destructor must not throw, hence the empty catch.
    struct EndRead {
        DbConnection& db;
        ~EndRead()
        {
            try {
                db.exec("COMMIT");
            } catch (...) {
            }
        }
    } endRead{db};

    std::vector<std::string> problems;
    // Plays store a positive amount and are subtracted; adjustments carry their own sign. An
    // adjustment of 1000 followed by plays of 300 and 200 must leave 500 on the card. Refused
    // records moved no money and are left out, and a card without records is expected to hold 0.
    Statement query(db,
                    "SELECT c.number, c.balance_cents, c.etickets,"
                    " COALESCE((SELECT SUM(CASE l.kind WHEN 'play' THEN -l.amount_cents ELSE l.amount_cents END)"
                    "   FROM ledger l WHERE l.card = c.number AND l.outcome = 'accepted'"
                    "   AND l.kind IN ('play', 'adjust')), 0),"
                    " COALESCE((SELECT SUM(l.etickets) FROM ledger l WHERE l.card = c.number"
                    "   AND l.outcome = 'accepted' AND l.kind IN ('eticket', 'adjust')), 0)"
                    " FROM cards c ORDER BY c.number");
    while (query.step()) {
        const std::string number = query.text(0);
        if (query.integer(1) != query.integer(3))
            problems.push_back("card " + number + ": balance " + formatCents(query.integer(1)) + " but the ledger gives " +
                               formatCents(query.integer(3)));
        if (query.integer(2) != query.integer(4))
            problems.push_back("card " + number + ": " + std::to_string(query.integer(2)) +
                               " e-tickets but the ledger gives " + std::to_string(query.integer(4)));
    }
    // The query above walks the cards table, so ledger records whose card is missing from it would
    // go unseen without this second look.
    Statement orphans(db,
                      "SELECT DISTINCT card FROM ledger WHERE outcome = 'accepted' AND kind IN ('play', 'eticket', 'adjust')"
                      " AND card NOT IN (SELECT number FROM cards)");
    while (orphans.step())
        problems.push_back("card " + orphans.text(0) + ": accepted ledger records but no such card");
    return problems;
}

}  // namespace pellindrow::bo

namespace pellindrow::bo {

// A clock in the options takes the place of the system time, so the times this class passes to the
// database can be controlled from outside.
std::int64_t Store::now() const { return options_.clock ? options_.clock() : unixNow(); }

// Removes the answers stored before the given time and tells how many there were. A resend of a
// pruned id is treated as a new request, so the limit must lie further back than readers may still
// resend. The Record kind keeps this from waiting for operator commands on PostgreSQL.
std::int64_t Store::pruneRecordIds(std::int64_t beforeUnixSeconds)
{
    Lease db(*this);
    Transaction tx(db, &writeMutex_, Transaction::Kind::Record);
    Statement prune(db, "DELETE FROM record_ids WHERE at < ?1");
    prune.bind(1, utcText(beforeUnixSeconds));
    prune.run();
    const std::int64_t removed = db->changes();
    tx.commit();
    return removed;
}

bool Store::firstUseOfProof(const std::string& key, std::int64_t stamp, std::int64_t forgetBefore)
{
    // Only the PostgreSQL schema has proof_nonces; on SQLite the method answers without reading or
    // storing anything.
    if (dialect_ != Dialect::PostgreSQL)
        return true;
    Lease db(*this);
    // One statement, committed on its own; the key is the primary key, so of two servers
    // offered the same proof at the same moment exactly one inserts it.
    Statement insert(db, "INSERT INTO proof_nonces(key, stamp) VALUES (?1, ?2) ON CONFLICT DO NOTHING");
    insert.bind(1, key).bind(2, stamp);
    insert.run();
    // Taken before the clean-up below, whose DELETE would change what changes() reports. A key
    // that was already there inserts nothing, giving 0 and so false.
    const bool first = db->changes() == 1;
    // Old keys are cleared on one call in 4096, which bounds the table without a DELETE for each
    // request. A key must not be forgotten while its proof could still be accepted, so the caller
    // has to choose forgetBefore accordingly.
    if (++proofsSeen_ % 4096 == 0) {
        Statement forget(db, "DELETE FROM proof_nonces WHERE stamp < ?1");
        forget.bind(1, forgetBefore);
        forget.run();
    }
    return first;
}

namespace {

// Carries the secret next to the fields, because readDevice does not return it and the move has to
// bring both.
struct SourceDevice {
    Fields fields;
    std::string secret;
};

// Gives an empty text for an unknown device as well as for one without a secret.
std::string deviceSecret(DbConnection& db, const std::string& deviceId)
{
    Statement query(db, "SELECT secret FROM devices WHERE device_id = ?1");
    query.bind(1, deviceId);
    return query.step() ? query.text(0) : std::string{};
}

StaffAccess staffAccess(DbConnection& db, const std::string& card)
{
    Statement access(db, "SELECT device_id, access_id FROM staff_access WHERE card = ?1");
    access.bind(1, card);
    StaffAccess result;
    while (access.step())
        result[access.text(0)].insert(access.text(1));
    return result;
}

}  // namespace

// Copies devices, cards, staff, ledger and kept answers from another Store in one transaction
// here; the source is only read. Entries already present with equal values are skipped, so a
// finished move can be repeated, while one that differs stops everything. Operators, their
// sessions and the refusal counts are not copied.
Store::Migration Store::migrateFrom(Store& source)
{
    // A source whose balances and ledger disagree would bring the disagreement along, so it is
    // refused before anything is opened here.
    if (const auto problems = source.checkLedger(); !problems.empty())
        throw InputError("the ledger of " + redactedAddress(source.path()) + " does not add up (" + problems.front() +
                         "); run check there first");
    Migration report;
    Lease from(source);
    // One snapshot of the source for the whole move.
    exec(from, "BEGIN");
    // Declared after the source's Lease and before this database's, so the target is committed or
    // rolled back first, then the source's read ends, then its connection is returned.
    struct EndRead {
        DbConnection& db;
        ~EndRead()
        {
            try {
                db.exec("COMMIT");
            } catch (...) {
            }
        }
    } endRead{from};

    Lease db(*this);
    Transaction tx(db, &writeMutex_);

    // Devices and cards already in this database with the same values were moved before
    // (or are shared): they, and the ledger records that belong to them, are skipped.
    std::set<std::string> skippedDevices, skippedCards;
    {
        std::vector<SourceDevice> devices;
        Statement ids(from, "SELECT device_id FROM devices ORDER BY device_id");
        while (ids.step()) {
            const std::string id = ids.text(0);
            devices.push_back({*readDevice(from, "device_id", id), deviceSecret(from, id)});
        }
        for (const auto& device : devices) {
            const std::string& id = device.fields.at("device_id");
            // Equality covers all listed columns and the secret, the version reported by the
            // reader included. The row is locked, so it stays as compared until the commit.
            if (auto there = readDevice(db, "device_id", id, true)) {
                if (*there != device.fields || deviceSecret(db, id) != device.secret)
                    throw InputError("device " + id + " already exists with other values; nothing was moved");
                skippedDevices.insert(id);
                ++report.devicesAlreadyThere;
                continue;
            }
            if (auto holder = readDevice(db, "code", device.fields.at("code")))
                throw InputError("device " + id + ": code " + device.fields.at("code") +
                                 " already belongs to device " + holder->at("device_id") + "; nothing was moved");
            const auto& columns = deviceColumns();
            // The secret takes ?1 because deviceColumns() does not list it, which moves column i
            // to parameter i + 2.
            std::string sql = "INSERT INTO devices(secret";
            std::string values = "?1";
            for (std::size_t i = 0; i < columns.size(); ++i) {
                sql += ", " + columns[i];
                values += ", ?" + std::to_string(i + 2);
            }
            Statement insert(db, sql + ") VALUES (" + values + ")");
            insert.bind(1, device.secret);
            for (std::size_t i = 0; i < columns.size(); ++i)
                insert.bind(static_cast<int>(i + 2), device.fields.at(columns[i]));
            insert.run();
            ++report.devicesAdded;
        }
    }
    {
        std::vector<Card> cards;
        Statement all(from, "SELECT number FROM cards ORDER BY number");
        while (all.step())
            cards.push_back(*readCard(from, all.text(0)));
        for (const auto& card : cards) {
            // The comparison includes balance and e-tickets. A card moved earlier and used on one
            // side since then no longer matches, and the move stops rather than choose between two
            // balances.
            if (auto there = readCard(db, card.number, true)) {
                if (*there != card)
                    throw InputError("card " + card.number + " already exists with other values; nothing was moved");
                skippedCards.insert(card.number);
                ++report.cardsAlreadyThere;
                continue;
            }
            Statement insert(db, "INSERT INTO cards(number, balance_cents, etickets, disableeticket, livecard)"
                                 " VALUES (?1, ?2, ?3, ?4, ?5)");
            insert.bind(1, card.number).bind(2, card.balanceCents).bind(3, card.etickets);
            insert.bind(4, std::int64_t{card.disableETicket}).bind(5, std::int64_t{card.liveCard});
            insert.run();
            ++report.cardsAdded;
        }
    }
    {
        std::vector<StaffCard> staff;
        Statement all(from, "SELECT card, staff_id FROM staff ORDER BY card");
        while (all.step())
            staff.push_back(StaffCard{all.text(0), all.text(1), {}});
        for (auto& member : staff) {
            member.access = staffAccess(from, member.card);
            Statement there(db, std::string("SELECT staff_id FROM staff WHERE card = ?1") + forUpdate(db));
            there.bind(1, member.card);
            if (there.step()) {
                if (there.text(0) != member.staffId || staffAccess(db, member.card) != member.access)
                    throw InputError("staff card " + member.card +
                                     " already exists with other values; nothing was moved");
                ++report.staffAlreadyThere;
                continue;
            }
            // Goes through writeStaff, so a staff_id held by another card here is refused too, and
            // its exception undoes the move.
            writeStaff(db, member.card, member.staffId, member.access, Mode::Add);
            ++report.staffAdded;
        }
    }
    {
        // The history of what was added, in its order and with its times, so that every
        // card still adds up here.
        Statement all(from,
                      "SELECT at, kind, outcome, reason, card, device_id, amount_cents, quantity, etickets,"
                      " balance_cents, staff_card, function, nofreeplays, location_id, version, client, note"
                      " FROM ledger ORDER BY id");
        const std::string insertSql =
            "INSERT INTO ledger(at, kind, outcome, reason, card, device_id, amount_cents, quantity,"
            " etickets, balance_cents, staff_card, function, nofreeplays, location_id, version, client,"
            " note) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";
        while (all.step()) {
            // A record with a card follows the card, and one without, such as a version report or
            // staff action, follows its device. If card 1001 was skipped, its plays are skipped
            // even on a newly added device, because copying them again would count its money
            // twice.
            const std::string card = all.text(4), device = all.text(5);
            if (card.empty() ? skippedDevices.count(device) > 0 : skippedCards.count(card) > 0)
                continue;
            // The id is left out, so copied records get new ids after those already here, in the
            // source's order; only their times stay the same.
            Statement insert(db, insertSql);
            // Result field n goes to parameter n + 1. The numeric fields are bound separately
            // through optionalInteger, so that an absent amount arrives absent and not as 0 or an
            // empty text.
            for (int column : {0, 1, 2, 3, 4, 5, 10, 11, 13, 14, 15, 16})
                insert.bind(column + 1, all.text(column));
            for (int column : {6, 7, 8, 9, 12})
                insert.bind(column + 1, all.optionalInteger(column));
            insert.run();
            ++report.ledgerRecords;
        }
    }
    {
        // Kept answers travel too: a reader whose outbox still holds a record answered by
        // the old site gets the same answer here instead of having it applied twice.
        Statement all(from, "SELECT id, request, http_status, body, at FROM record_ids ORDER BY id");
        while (all.step()) {
            Statement there(db, "SELECT request, http_status, body FROM record_ids WHERE id = ?1");
            there.bind(1, all.text(0));
            // The time is left out of the comparison: the same request with the same answer is the
            // same record, whenever it was stored.
            if (there.step()) {
                if (there.text(0) != all.text(1) || there.integer(1) != all.integer(2) || there.text(2) != all.text(3))
                    throw InputError("record id " + all.text(0) +
                                     " already exists with another answer; nothing was moved");
                continue;
            }
            Statement insert(db, "INSERT INTO record_ids(id, request, http_status, body, at) VALUES (?1, ?2, ?3, ?4, ?5)");
            insert.bind(1, all.text(0)).bind(2, all.text(1)).bind(3, all.integer(2)).bind(4, all.text(3));
            // The stored time travels along, so pruneRecordIds counts the answer's age from when
            // it was first given and not from the move.
            insert.bind(5, all.text(4));
            insert.run();
            ++report.recordIds;
        }
    }
    // The only commit of the move: an exception anywhere above leaves this database as it was,
    // which is what the messages promise.
    tx.commit();
    return report;
}

}  // namespace pellindrow::bo
