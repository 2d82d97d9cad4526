#include "backoffice/RecordStore.h"

#include <QDir>
#include <QFileInfo>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace pellindrow {

namespace {

bool exec(sqlite3* db, const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool hasColumn(sqlite3* db, const char* table, const char* column)
{
    Statement s(db, "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name=?");
    s.bind(1, QString::fromLatin1(table)).bind(2, QString::fromLatin1(column));
    return s.step() == SQLITE_ROW && s.int64(0) > 0;
}

// A column added by a step. Readers released before the numbered list added some of
// these columns with a check of their own and left user_version at 0, so the step
// adds a column only when it is missing.
std::function<bool(sqlite3*)> addColumn(const char* table, const char* column, const char* definition)
{
    return [=](sqlite3* db) {
        if (hasColumn(db, table, column))
            return true;
        const QByteArray sql = QByteArray("ALTER TABLE ") + table + " ADD COLUMN " + column + ' ' + definition;
        return exec(db, sql.constData());
    };
}

std::function<bool(sqlite3*)> run(const char* sql)
{
    return [=](sqlite3* db) { return exec(db, sql); };
}

// The schema, step by step; step N brings a store to user_version N. Released steps
// never change: a new column is a new step at the end.
const std::vector<std::function<bool(sqlite3*)>>& migrations()
{
    static const std::vector<std::function<bool(sqlite3*)>> steps{
        // 1: the first store: records and their states, and two counters.
        run("CREATE TABLE IF NOT EXISTS records("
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
            "CREATE INDEX IF NOT EXISTS records_by_state ON records(state, id);"
            "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
            "INSERT OR IGNORE INTO meta(key, value) VALUES('idempotent', 0), ('probe', 0);"),
        // 2-4: the record's id at the back office (empty for records made before ids:
        // they were sent without one and are never resent on the strength of the back
        // office applying ids once), and the card and amount a play charges.
        addColumn("records", "record_id", "TEXT NOT NULL DEFAULT ''"),
        addColumn("records", "card", "TEXT NOT NULL DEFAULT ''"),
        addColumn("records", "charge", "REAL NOT NULL DEFAULT 0"),
        // 5: the journal. Every movement of value is a row before it is an action; its
        // back-office record points back to it. The back office's word on a record it
        // answered (accepted or refused), and text beside the counters (which back
        // office said it applies ids once, the ticket binding, the kiosk's guard).
        run("CREATE TABLE IF NOT EXISTS movements("
            " id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " kind TEXT NOT NULL,"                      // play, tickets, kiosk
            " card TEXT NOT NULL DEFAULT '',"
            " amount TEXT NOT NULL DEFAULT '0',"        // price, e-ticket value or points, as text
            " count INTEGER NOT NULL DEFAULT 0,"        // coin pulses of a play, tickets counted
            " step TEXT NOT NULL,"                      // the reader's side (see Journal.h)
            " answer TEXT NOT NULL DEFAULT '',"         // the back office's side (see Journal.h)
            " record INTEGER NOT NULL DEFAULT 0,"       // records.id, 0 while none was made
            " offline INTEGER NOT NULL DEFAULT 0,"      // a play's coin given before its charge was confirmed
            " may_credit INTEGER NOT NULL DEFAULT 1,"   // tickets: the card and the game may have them
            " notch_falling INTEGER NOT NULL DEFAULT 0,"// tickets: the last notch's line may still be high
            " made_at INTEGER NOT NULL,"
            " changed_at INTEGER NOT NULL);"
            "CREATE INDEX IF NOT EXISTS movements_by_step ON movements(kind, step, id);"),
        addColumn("records", "movement", "INTEGER NOT NULL DEFAULT 0"),
        addColumn("records", "answer", "TEXT NOT NULL DEFAULT ''"),
        addColumn("meta", "text", "TEXT NOT NULL DEFAULT ''"),
    };
    return steps;
}

int userVersion(sqlite3* db)
{
    Statement s(db, "PRAGMA user_version");
    return s.step() == SQLITE_ROW ? static_cast<int>(s.int64(0)) : -1;
}

// Brings `db` to the current schema in one transaction; a cut half-way leaves the
// store as it was.
QString migrate(sqlite3* db)
{
    const int from = userVersion(db);
    const int to = RecordStore::schemaVersion();
    if (from < 0)
        return QStringLiteral("its schema version cannot be read");
    if (from > to)
        return QStringLiteral("it was written by a newer program (schema %1, this program knows %2)").arg(from).arg(to);
    if (from == to)
        return {};
    Transaction tx(db);
    if (!tx.begun())
        return QString::fromUtf8(sqlite3_errmsg(db));
    for (int step = from; step < to; ++step) {
        if (!migrations()[step](db))
            return QStringLiteral("schema step %1 failed: %2").arg(step + 1).arg(QString::fromUtf8(sqlite3_errmsg(db)));
    }
    const QByteArray version = "PRAGMA user_version=" + QByteArray::number(to);
    if (!exec(db, version.constData()) || !tx.commit())
        return QString::fromUtf8(sqlite3_errmsg(db));
    return {};
}

}  // namespace

int RecordStore::schemaVersion()
{
    return static_cast<int>(migrations().size());
}

sqlite3* RecordStore::open(const QString& folder, bool create, QString* problem)
{
    if (create && !QDir().mkpath(folder)) {
        if (problem)
            *problem = QStringLiteral("folder %1 cannot be made").arg(folder);
        return nullptr;
    }
    return openFile(fileIn(folder), create, problem);
}

sqlite3* RecordStore::openFile(const QString& file, bool create, QString* problem)
{
    if (!create && !QFileInfo::exists(file)) {
        if (problem)
            *problem = QStringLiteral("no outbox at %1").arg(file);
        return nullptr;
    }
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    QString why;
    if (sqlite3_open_v2(file.toUtf8().constData(), &db, flags, nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(db, 5000) != SQLITE_OK || !exec(db, "PRAGMA journal_mode=WAL;") ||
        !exec(db, "PRAGMA synchronous=FULL;") ||
        // A commit is one sync of the log; folding the log back into the file (two more
        // syncs) is left to whoever owns the store, off the customer's path.
        !exec(db, "PRAGMA wal_autocheckpoint=0;")) {
        why = QString::fromUtf8(db ? sqlite3_errmsg(db) : "cannot open");
    } else {
        why = migrate(db);
    }
    if (why.isEmpty())
        return db;
    if (problem)
        *problem = QStringLiteral("%1 cannot be used: %2").arg(file, why);
    close(db);
    return nullptr;
}

sqlite3* RecordStore::openInMemory()
{
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    migrate(db);
    return db;
}

// ---------------------------------------------------------------- statements

namespace {

// Statements once prepared are kept for their next use, a few of each text a
// connection: parsing costs more than most of the store's statements take to run,
// and a play runs some twenty of them while the customer waits. A statement in use is
// out of the cache, so two alive at once with the same text (one look-up inside
// another's scope) are two statements, and both are kept.
class PreparedStatements {
public:
    // Never destroyed: a store closed by an object that outlives the program's other
    // statics still finds it.
    static PreparedStatements& instance()
    {
        static auto* cache = new PreparedStatements;
        return *cache;
    }

    sqlite3_stmt* take(sqlite3* db, const char* sql)
    {
        std::lock_guard lock(mutex_);
        const auto it = kept_.find(Key{db, sql});
        if (it == kept_.end())
            return nullptr;
        sqlite3_stmt* stmt = it->second;
        kept_.erase(it);
        return stmt;
    }

    // Back from use, reset: kept, unless enough of its text are kept already or the
    // cache is full (text built at run time must not grow it without end).
    void giveBack(sqlite3* db, std::string sql, sqlite3_stmt* stmt)
    {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        {
            std::lock_guard lock(mutex_);
            Key key{db, std::move(sql)};
            if (kept_.size() < kMostKept && kept_.count(key) < kMostOfOneText) {
                kept_.emplace(std::move(key), stmt);
                return;
            }
        }
        sqlite3_finalize(stmt);
    }

    // The connection is about to close: none of its statements may outlive it.
    void forget(sqlite3* db)
    {
        std::vector<sqlite3_stmt*> gone;
        {
            std::lock_guard lock(mutex_);
            for (auto it = kept_.lower_bound(Key{db, {}}); it != kept_.end() && it->first.db == db;) {
                gone.push_back(it->second);
                it = kept_.erase(it);
            }
        }
        for (sqlite3_stmt* stmt : gone)
            sqlite3_finalize(stmt);
    }

private:
    static constexpr std::size_t kMostKept = 256;
    static constexpr std::size_t kMostOfOneText = 4;
    struct Key {
        sqlite3* db;
        std::string sql;
        bool operator<(const Key& other) const
        {
            return db != other.db ? std::less<sqlite3*>()(db, other.db) : sql < other.sql;
        }
    };
    std::mutex mutex_;
    std::multimap<Key, sqlite3_stmt*> kept_;
};

}  // namespace

bool RecordStore::close(sqlite3* db)
{
    if (!db)
        return true;
    PreparedStatements::instance().forget(db);
    return sqlite3_close(db) == SQLITE_OK;
}

Statement::Statement(sqlite3* db, const char* sql) : db_(db), sql_(sql)
{
    if (!db)
        return;
    stmt_ = PreparedStatements::instance().take(db, sql);
    if (stmt_)
        return;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

Statement::~Statement()
{
    if (stmt_)
        PreparedStatements::instance().giveBack(db_, std::move(sql_), stmt_);
}

Statement& Statement::bind(int index, qint64 value)
{
    if (stmt_)
        sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement& Statement::bind(int index, const QString& value)
{
    if (stmt_) {
        const QByteArray utf8 = value.toUtf8();
        sqlite3_bind_text(stmt_, index, utf8.constData(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
    }
    return *this;
}

Statement& Statement::bindReal(int index, double value)
{
    if (stmt_)
        sqlite3_bind_double(stmt_, index, value);
    return *this;
}

QString Statement::text(int column) const
{
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return QString::fromUtf8(data, sqlite3_column_bytes(stmt_, column));
}

Transaction::Transaction(sqlite3* db) : db_(db)
{
    begun_ = db_ && Statement(db_, "BEGIN IMMEDIATE").run();
}

Transaction::~Transaction()
{
    if (begun_ && !done_)
        Statement(db_, "ROLLBACK").run();
}

UnsyncedCommits::UnsyncedCommits(sqlite3* db, bool on) : db_(db), on_(on && db && Statement(db, "PRAGMA synchronous=NORMAL").run())
{
}

UnsyncedCommits::~UnsyncedCommits()
{
    if (on_)
        Statement(db_, "PRAGMA synchronous=FULL").run();
}

bool Transaction::commit()
{
    if (!begun_ || done_)
        return false;
    done_ = true;
    if (Statement(db_, "COMMIT").run())
        return true;
    Statement(db_, "ROLLBACK").run();
    return false;
}

}  // namespace pellindrow
