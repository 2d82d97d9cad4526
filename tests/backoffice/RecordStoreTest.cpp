// The reader's store and its numbered schema: a store written by an older reader is
// brought up to date when it is opened, keeping what it holds; a store written by a
// newer program is refused and left untouched.

#include "backoffice/Journal.h"
#include "backoffice/Outbox.h"
#include "backoffice/RecordStore.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace pellindrow;

namespace {

// The stores readers wrote before the schema was numbered: the first one (no record
// ids), and the one the last of those readers left (ids, card and charge added by a
// check of its own, user_version still 0). Each holds one record waiting.
const char* const kFirstStore =
    "CREATE TABLE records(id INTEGER PRIMARY KEY AUTOINCREMENT, operation TEXT NOT NULL, url TEXT NOT NULL,"
    " timeout_s INTEGER NOT NULL, etickets INTEGER NOT NULL DEFAULT 0, made_at INTEGER NOT NULL,"
    " state INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, last_error INTEGER NOT NULL DEFAULT 0,"
    " settled_at INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX records_by_state ON records(state, id);"
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT INTO meta(key, value) VALUES('idempotent', 0), ('probe', 0);"
    "INSERT INTO records(operation, url, timeout_s, etickets, made_at, state)"
    " VALUES('AddETicket', 'http://bo/QEL/qel_eticketwin.php?bcode=1&device_id=11&etickets=40', 30, 40, 1, 0);";
const char* const kLastUnnumberedStore =
    "ALTER TABLE records ADD COLUMN record_id TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN card TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN charge REAL NOT NULL DEFAULT 0;"
    "UPDATE meta SET value=1 WHERE key='idempotent';";

void writeStore(const QString& file, const QList<const char*>& sql, int userVersion = 0)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.toUtf8().constData(), &db), SQLITE_OK);
    for (const char* part : sql)
        ASSERT_EQ(sqlite3_exec(db, part, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    const QByteArray version = "PRAGMA user_version=" + QByteArray::number(userVersion);
    ASSERT_EQ(sqlite3_exec(db, version.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

bool hasColumn(sqlite3* db, const char* table, const char* column)
{
    Statement s(db, "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name=?");
    s.bind(1, QString::fromLatin1(table)).bind(2, QString::fromLatin1(column));
    return s.step() == SQLITE_ROW && s.int64(0) == 1;
}

int userVersion(sqlite3* db)
{
    Statement s(db, "PRAGMA user_version");
    return s.step() == SQLITE_ROW ? static_cast<int>(s.int64(0)) : -1;
}

}  // namespace

class OlderStoreTest : public ::testing::TestWithParam<bool> {};

TEST_P(OlderStoreTest, isBroughtUpToDateKeepingItsRecords)
{
    QTemporaryDir dir;
    const QString file = RecordStore::fileIn(dir.path());
    if (GetParam())
        writeStore(file, {kFirstStore, kLastUnnumberedStore});
    else
        writeStore(file, {kFirstStore});

    QString problem;
    sqlite3* db = RecordStore::open(dir.path(), false, &problem);
    ASSERT_NE(db, nullptr) << problem.toStdString();
    EXPECT_EQ(userVersion(db), RecordStore::schemaVersion());
    for (const char* column : {"record_id", "card", "charge", "movement", "answer"})
        EXPECT_TRUE(hasColumn(db, "records", column)) << column;
    EXPECT_TRUE(hasColumn(db, "meta", "text"));
    EXPECT_TRUE(hasColumn(db, "movements", "step"));
    // What it held is still there, and the journal works on it.
    {
        // Finished before the store is closed: a statement left open keeps it open.
        Statement kept(db, "SELECT COUNT(*) FROM records WHERE etickets=40 AND state=0");
        ASSERT_EQ(kept.step(), SQLITE_ROW);
        EXPECT_EQ(kept.int64(0), 1);
    }
    Movement m;
    m.kind = movement::Play;
    m.step = movement::Charging;
    EXPECT_GT(journal::insert(db, m), 0);
    EXPECT_TRUE(RecordStore::close(db)) << "a statement of it is still open";

    // Opening it again changes nothing more.
    db = RecordStore::open(dir.path(), false, &problem);
    ASSERT_NE(db, nullptr) << problem.toStdString();
    EXPECT_EQ(userVersion(db), RecordStore::schemaVersion());
    RecordStore::close(db);
}

INSTANTIATE_TEST_SUITE_P(Stores, OlderStoreTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "lastUnnumbered" : "first"; });

TEST(NewerStoreTest, isRefusedWithAClearMessageAndLeftAsItIs)
{
    QTemporaryDir dir;
    const QString file = RecordStore::fileIn(dir.path());
    writeStore(file, {kFirstStore}, RecordStore::schemaVersion() + 1);
    QString problem;
    EXPECT_EQ(RecordStore::open(dir.path(), false, &problem), nullptr);
    EXPECT_TRUE(problem.contains("written by a newer program")) << problem.toStdString();

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.toUtf8().constData(), &db), SQLITE_OK);
    EXPECT_EQ(userVersion(db), RecordStore::schemaVersion() + 1);
    EXPECT_FALSE(hasColumn(db, "records", "movement")) << "nothing was added to it";
    RecordStore::close(db);

    // The reader does not take plays on such a store: it is out of service.
    OutboxOptions options;
    options.folder = dir.path();
    Outbox outbox(options, [](const QString&, int, const std::atomic<bool>*, const std::function<bool()>&,
                              const HttpHeaders&) { return HttpReply{}; });
    outbox.start();
    EXPECT_FALSE(outbox.durable());
    EXPECT_TRUE(outbox.overBounds());
}

// Statements are kept from one use to the next; a kept one must step as a new one
// would: without the last use's values, beside another of its text, and never on a
// store other than its own.
TEST(KeptStatementTest, stepsAsAFreshOne)
{
    QTemporaryDir dir;
    QString problem;
    const char* const find = "SELECT id FROM meta_probe WHERE (?1 IS NULL AND v IS NULL) OR v=?1 ORDER BY id";
    const auto fill = [&](sqlite3* db, std::initializer_list<const char*> values) {
        ASSERT_TRUE(Statement(db, "CREATE TABLE meta_probe(id INTEGER PRIMARY KEY, v TEXT)").run());
        for (const char* v : values) {
            Statement add(db, "INSERT INTO meta_probe(v) VALUES(?)");
            if (v)
                add.bind(1, QString::fromLatin1(v));
            ASSERT_TRUE(add.run());
        }
    };
    const auto ids = [&](sqlite3* db, const char* v) {
        QList<qint64> out;
        Statement s(db, find);
        if (v)
            s.bind(1, QString::fromLatin1(v));
        while (s.step() == SQLITE_ROW)
            out << s.int64(0);
        return out;
    };

    sqlite3* db = RecordStore::open(dir.path(), true, &problem);
    ASSERT_NE(db, nullptr) << problem.toStdString();
    fill(db, {"a", nullptr, "a", "b"});
    EXPECT_EQ(ids(db, "a"), (QList<qint64>{1, 3}));
    // The last use bound "a"; this one binds nothing, which is NULL.
    EXPECT_EQ(ids(db, nullptr), (QList<qint64>{2})) << "a kept statement kept its last values";

    // One of the same text in use while another runs: each has its own rows.
    {
        Statement outer(db, find);
        outer.bind(1, QStringLiteral("a"));
        ASSERT_EQ(outer.step(), SQLITE_ROW);
        EXPECT_EQ(ids(db, "b"), (QList<qint64>{4}));
        ASSERT_EQ(outer.step(), SQLITE_ROW);
        EXPECT_EQ(outer.int64(0), 3);
        EXPECT_EQ(outer.step(), SQLITE_DONE);
    }
    EXPECT_TRUE(RecordStore::close(db)) << "a kept statement held the store open";

    // Another store, maybe at the same address: the statement is prepared on it anew.
    QTemporaryDir other;
    db = RecordStore::open(other.path(), true, &problem);
    ASSERT_NE(db, nullptr) << problem.toStdString();
    fill(db, {"b", "a"});
    EXPECT_EQ(ids(db, "a"), (QList<qint64>{2}));
    EXPECT_TRUE(RecordStore::close(db));
}
