// The tables through releases: a database made by the first released schema is brought up
// to this program's at start, on SQLite and on PostgreSQL alike; a later migration reaches
// a database that already exists; a database from a newer release is refused untouched.

#include "BackOfficeFixture.h"
#include "BuiltServer.h"

#include "backoffice_server/Cli.h"
#include "backoffice_server/DashboardStore.h"
#include "backoffice_server/Schema.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace pellindrow::bo::test {
namespace {

namespace fs = std::filesystem;

// Puts old, altered and too new databases before Store and migrateSchema and compares the
// resulting schemas as text. describe turns the database's own catalogue into a set of lines, and
// differences compares two such sets, so an empty result means that the descriptions agree.
// loadFirstRelease fills a test database from the stored fixtures, which are looked up under
// PELLINDROW_SOURCE_DIR or, when that is not set, under the working directory. The tests look at
// the outcome mostly through separate connections, so they see what was really committed.
fs::path fixture(const std::string& name)
{
    const char* source = std::getenv("PELLINDROW_SOURCE_DIR");
    return fs::path(source ? source : ".") / "tests" / "backoffice_server" / "fixtures" / name;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, which loadFirstRelease checks for.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every table, column (with its type, nullability and default), index and trigger, one
// line each, as the database itself describes them.
std::set<std::string> describe(DbConnection& db)
{
    // Kept sorted because the catalogue queries ask for no order, and a migrated database may have
    // gained its columns in another order than a new one.
    std::set<std::string> lines;
    if (db.dialect() == Dialect::SQLite) {
        std::vector<std::string> tables;
        // Names that start with sqlite_ belong to SQLite itself, such as the indexes it makes for
        // unique constraints.
        Statement objects(db, "SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
        while (objects.step()) {
            lines.insert(objects.text(0) + " " + objects.text(2) + "." + objects.text(1));
            if (objects.text(0) == "table")
                tables.push_back(objects.text(1));
        }
        for (const auto& table : tables) {
            Statement columns(db, "PRAGMA table_info(" + table + ")");
            while (columns.step())
                lines.insert("column " + table + "." + columns.text(1) + " " + columns.text(2) +
                             (columns.integer(3) ? " not null" : "") + " default " + columns.text(4));
        }
        return lines;
    }
    // current_schema() keeps the other schemas on the same server out of the description. A column
    // without a default has null there, which COALESCE turns into empty text.
    Statement columns(db,
                      "SELECT table_name, column_name, data_type, is_nullable, COALESCE(column_default, ''),"
                      " is_identity FROM information_schema.columns WHERE table_schema = current_schema()");
    while (columns.step())
        lines.insert("column " + columns.text(0) + "." + columns.text(1) + " " + columns.text(2) + " nullable " +
                     columns.text(3) + " default " + columns.text(4) + " identity " + columns.text(5));
    // The kinds r and i are ordinary tables and indexes. With the persistence in the line, an
    // unlogged table does not pass for a permanent one.
    Statement tables(db,
                     "SELECT c.relname, c.relkind, c.relpersistence FROM pg_class c"
                     " JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = current_schema()"
                     " AND c.relkind IN ('r', 'i')");
    while (tables.step())
        lines.insert("relation " + tables.text(0) + " " + tables.text(1) + tables.text(2));
    // PostgreSQL's internal triggers, such as those behind foreign keys, are left out: their
    // generated names differ from one database to the next.
    Statement triggers(db,
                       "SELECT t.tgname, c.relname FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid"
                       " JOIN pg_namespace n ON n.oid = c.relnamespace"
                       " WHERE n.nspname = current_schema() AND NOT t.tgisinternal");
    while (triggers.step())
        lines.insert("trigger " + triggers.text(1) + "." + triggers.text(0));
    Statement functions(db,
                        "SELECT p.proname FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace"
                        " WHERE n.nspname = current_schema()");
    while (functions.step())
        lines.insert("function " + functions.text(0));
    return lines;
}

// Lines in one description but not the other, marked with the side they are on.
std::vector<std::string> differences(const std::set<std::string>& left, const std::set<std::string>& right)
{
    // A column that differs only in its type or default appears twice, once from each side.
    std::vector<std::string> out;
    for (const auto& line : left)
        if (!right.count(line))
            out.push_back("< " + line);
    for (const auto& line : right)
        if (!left.count(line))
            out.push_back("> " + line);
    return out;
}

std::set<std::string> describe(const std::string& address)
{
    auto db = otherConnection(address);
    return describe(*db);
}

// otherConnection runs no migration, which is why a test can still see version 0 before a Store
// has opened the database.
int versionOf(const std::string& address)
{
    auto db = otherConnection(address);
    return schemaVersion(*db);
}

// A database made by the first released schema, in `db` (an SQLite file is copied there;
// a PostgreSQL dump is loaded into db's schema).
void loadFirstRelease(const TestDatabase& db)
{
    if (!db.postgres()) {
        // copy_file throws if the target exists, so this must run before anything has created the
        // database file.
        fs::copy_file(fixture("first-schema.sqlite"), db.address());
        return;
    }
    std::string dump = readFile(fixture("first-schema.postgresql.sql"));
    // Stops before the schema is dropped if the dump could not be read.
    ASSERT_FALSE(dump.empty());
    // 14 is the length of FIXTURE_SCHEMA. The search goes on from the start of the inserted name,
    // so the schema's name must not contain that word itself, or the loop would not end.
    for (auto at = dump.find("FIXTURE_SCHEMA"); at != std::string::npos; at = dump.find("FIXTURE_SCHEMA", at))
        dump.replace(at, 14, db.schema());
    // Clears away the schema the test database already has, so that the dump's objects do not
    // collide with it.
    postgresAdmin("DROP SCHEMA " + db.schema() + " CASCADE");
    postgresAdmin(dump);
}

TEST(Schema, databaseOfTheFirstRelease_gainsEveryLaterColumnAndTableAndKeepsItsRecords)
{
    TempDir dir;
    fs::create_directory(dir.path() / "fresh");
    fs::create_directory(dir.path() / "old");
    TestDatabase fresh(dir.path() / "fresh");
    TestDatabase old(dir.path() / "old");
    { Store made(fresh.address()); }
    loadFirstRelease(old);
    ASSERT_EQ(versionOf(old.address()), 0) << "the fixture predates the numbering";

    // Opening the Store is what runs the migrations; the checks below look at the result.
    Store store(old.address());
    EXPECT_EQ(versionOf(old.address()), latestVersion());
    // Alike, line for line, with what this program makes of an empty database.
    EXPECT_EQ(differences(describe(old.address()), describe(fresh.address())), std::vector<std::string>{});

    // What the first release stored still stands and still works.
    EXPECT_EQ(store.card("1001"), (Card{"1001", 375, 17, false, true}));
    EXPECT_EQ(store.checkLedger(), std::vector<std::string>{});
    EXPECT_EQ(store.ledger().size(), 9u);
    EXPECT_TRUE(store.deviceKey("DEV-11").has_value());
    EXPECT_TRUE(DashboardStore(store).findOperator("boss").has_value());
    // The fixture already holds this id with this exact target, so the store must give back the
    // kept answer. If it applied the play again, the lambda's text would be in the body and the
    // balance would drop from 375 to 250.
    const auto resend = store.recordPlay(
        "1001", "11", 125, 1,
        RequestContext{"127.0.0.1", "", "5f0c9a52-7a51-4a5e-9c1e-0d6a1f2b3c4d",
                       "/QEL/qel_addtrans.php?bcode=1001&device_id=11&points=1.25&quantity=1"},
        [](const PlayOutcome&) { return ScriptReply{200, "applied again"}; });
    EXPECT_TRUE(resend.repeated);
    EXPECT_EQ(resend.answer->body, "<response><status>1</status><balance>3.75</balance></response>\n");
    EXPECT_EQ(store.card("1001")->balanceCents, 375);
}

TEST(Schema, sqliteFileFromBeforeTheAddedColumns_gainsThem)
{
    if (onPostgres())
        GTEST_SKIP() << "those columns were added while the back office ran on SQLite only";
    TempDir dir;
    fs::create_directory(dir.path() / "fresh");
    fs::create_directory(dir.path() / "old");
    TestDatabase fresh(dir.path() / "fresh");
    TestDatabase old(dir.path() / "old");
    { Store made(fresh.address()); }
    loadFirstRelease(old);
    {
        auto db = otherConnection(old.address());
        // Takes the fixture back to a still older shape. Its version reads 0 with or without these
        // columns, so the number alone cannot tell the two shapes apart. The block closes this
        // connection before the Store opens the file.
        db->exec("ALTER TABLE ledger DROP COLUMN client; ALTER TABLE ledger DROP COLUMN note;"
                 " ALTER TABLE devices DROP COLUMN max_etickets; ALTER TABLE devices DROP COLUMN secret");
    }
    Store store(old.address());
    EXPECT_EQ(differences(describe(old.address()), describe(fresh.address())), std::vector<std::string>{});
    // The device and the ledger rows were there before the columns came back, so these are the
    // values the upgrade gives to existing rows.
    EXPECT_EQ(store.deviceById("11")->at("max_etickets"), "5000");
    EXPECT_EQ(store.ledger().back().client, "");
}

TEST(Schema, laterMigration_reachesADatabaseThatExistsAndRunsOnce)
{
    TempDir dir;
    TestDatabase db(dir.path());
    {
        Store store(db.address());
        store.importSeed(parseSeedText(kSeed));
    }
    auto migrations = schemaMigrations();
    // Numbered directly after the latest real migration, so the list stays in order when releases
    // add to it.
    const int next = latestVersion() + 1;
    // Not written to be run twice: a second run would fail on the column it added.
    migrations.push_back({next, "a nickname for each card",
                          {SchemaStep::both("ALTER TABLE cards ADD COLUMN nickname TEXT NOT NULL DEFAULT ''")}});
    // Each run opens a new connection, so the second can learn only from the database that the
    // step is already done.
    for (int run = 0; run < 2; ++run) {
        auto connection = otherConnection(db.address());
        migrateSchema(*connection, "test database", migrations);
        EXPECT_EQ(schemaVersion(*connection), next);
    }
    auto connection = otherConnection(db.address());
    Statement nickname(*connection, "SELECT nickname FROM cards WHERE number = '1001'");
    ASSERT_TRUE(nickname.step());
    // The card was stored before the column existed, so it must read as the default.
    EXPECT_EQ(nickname.text(0), "");
}

TEST(Schema, failingMigration_leavesTheDatabaseAsItWas)
{
    TempDir dir;
    TestDatabase db(dir.path());
    { Store store(db.address()); }
    const auto before = describe(db.address());
    auto migrations = schemaMigrations();
    // The first step is valid and the second fails, so the new column must be rolled back along
    // with it; committing step by step would leave it behind.
    migrations.push_back({latestVersion() + 1, "half of a change",
                          {SchemaStep::both("ALTER TABLE cards ADD COLUMN nickname TEXT"),
                           SchemaStep::both("ALTER TABLE no_such_table ADD COLUMN x TEXT")}});
    auto connection = otherConnection(db.address());
    EXPECT_THROW(migrateSchema(*connection, "test database", migrations), StorageError);
    EXPECT_EQ(differences(describe(db.address()), before), std::vector<std::string>{});
    // Asked over the connection that failed, which must have ended its transaction: PostgreSQL
    // answers no query inside a failed one.
    EXPECT_EQ(schemaVersion(*connection), latestVersion());
}

TEST(Schema, databaseOfANewerRelease_isRefusedWithAClearMessageAndLeftAlone)
{
    TempDir dir;
    TestDatabase db(dir.path());
    { Store store(db.address()); }
    const int newer = latestVersion() + 1;
    {
        auto connection = otherConnection(db.address());
        // PostgreSQL keeps the version as rows in schema_migrations, SQLite as the user_version
        // number in the file, so each is raised in its own way.
        connection->exec(db.postgres() ? "INSERT INTO schema_migrations(version, what) VALUES (" +
                                             std::to_string(newer) + ", 'from a newer release')"
                                       : "PRAGMA user_version = " + std::to_string(newer));
    }
    const auto before = describe(db.address());
    // Caught by hand and not with EXPECT_THROW, because the message is checked for both numbers,
    // the one found and the highest one known.
    try {
        Store store(db.address());
        ADD_FAILURE() << "a database of a newer release was opened";
    } catch (const StorageError& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("schema version " + std::to_string(newer)), std::string::npos) << message;
        EXPECT_NE(message.find("newer than this pellindrow-backoffice knows (" + std::to_string(latestVersion()) + ")"),
                  std::string::npos)
            << message;
    }
    // Neither an admin command nor the server starts on it.
    std::ostringstream out, err;
    EXPECT_EQ(runCli({"admin", "--db", db.address(), "card", "list"}, out, err), 1);
    EXPECT_NE(err.str().find("newer than this pellindrow-backoffice knows"), std::string::npos) << err.str();
    // Runs the built program as a process of its own; the empty first line and exit status 1 show
    // that it gave up without announcing itself.
    BuiltServer server({"serve", "--db", db.address(), "--listen", "127.0.0.1:0"});
    EXPECT_EQ(server.firstLine(), "");
    EXPECT_EQ(server.terminate(), 1);
    EXPECT_EQ(versionOf(db.address()), newer);
    // Checked last, so it covers all three refused attempts: the Store, the admin command and the
    // server.
    EXPECT_EQ(differences(describe(db.address()), before), std::vector<std::string>{});
}

}  // namespace
}  // namespace pellindrow::bo::test
