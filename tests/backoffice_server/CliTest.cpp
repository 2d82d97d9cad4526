// The command line that tools and the demo rely on: import and admin commands refuse bad
// input with a clear message and a non-zero exit, changing nothing; serve prints the
// chosen address first and stops cleanly on SIGTERM.

#include "BackOfficeFixture.h"

#include "BuiltServer.h"
#include "backoffice_server/Cli.h"
#include "backoffice_server/Dashboard.h"
#include "backoffice_server/DashboardStore.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

// Runs the admin and serve commands against temporary databases and checks their exit codes,
// printed text and stored records. Most tests use the AdminCli fixture, which imports a seed first
// and then calls runCli inside the test process, with the database address put in front of the
// arguments. Some also open a Store on the same database, to act as a player beside the operator
// or to look at records directly. The last test starts the built program and talks to it over
// HTTP. Within a test the order of commands matters, because later expectations build on the
// records that earlier ones left.
extern char** environ;

namespace pellindrow::bo::test {
namespace {

namespace fs = std::filesystem;

// What one command left behind. The exit code starts at -1, which differs from the 0, 1 and 2 the
// tests expect, so an unset result cannot pass for a real one.
struct CliRun {
    int exit = -1;
    std::string out;
    std::string err;
};

class AdminCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeFile("seed.json", kSeed);
        // Seeding uses the same run() as the tests. A fatal failure in SetUp makes GoogleTest skip
        // the test body, so no test goes on with an empty database.
        ASSERT_EQ(run({"import", file("seed.json")}).exit, 0);
    }

    std::string file(const std::string& name) const { return (dir.path() / name).string(); }
    void writeFile(const std::string& name, const std::string& content) const
    {
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file before a command opens it.
        std::ofstream(dir.path() / name) << content;
    }

    CliRun run(std::vector<std::string> args) const
    {
        // The arguments are a copy, so the caller's list stays as it was. For example {"card",
        // "list"} becomes admin --db <address> card list.
        args.insert(args.begin(), {"admin", "--db", db});
        std::ostringstream out, err;
        CliRun result;
        result.exit = runCli(args, out, err);
        result.out = out.str();
        result.err = err.str();
        return result;
    }

    // Cards, devices, staff and the ledger, as the operator lists them.
    std::string everything() const
    {
        // One string holding three listings and the ledger, compared before and after a command to
        // prove that nothing changed. The ledger is part of it so that a command which restored a
        // balance but left a record behind would still show up.
        std::string all;
        for (const char* what : {"card", "device", "staff"})
            all += run({what, "list"}).out;
        return all + run({"ledger"}).out;
    }

    // Members are built in this order and destroyed in reverse. The database needs the directory's
    // path, db needs the database's address, and the directory must outlive both.
    TempDir dir;
    TestDatabase database{dir.path()};
    std::string db = database.address();
};

TEST_F(AdminCli, goodCommands_changeAndListRecords)
{
    EXPECT_EQ(run({"card", "add", "2001", "--balance", "3.10", "--etickets", "4"}).exit, 0);
    EXPECT_EQ(run({"card", "set", "2001", "--balance", "0.05", "--livecard", "0"}).exit, 0);
    // The set command named only balance and livecard, so the 4 e-tickets from the add must still
    // be there.
    EXPECT_NE(run({"card", "list"}).out.find("2001 balance=0.05 etickets=4 disableeticket=0 livecard=0\n"),
              std::string::npos);

    EXPECT_EQ(run({"device", "add", "--code", "DEV-20", "--device_id", "20", "--price1_1", "0.75"}).exit, 0);
    EXPECT_EQ(run({"device", "set", "20", "--outoforder", "1", "--description", "Air hockey"}).exit, 0);
    const auto devices = run({"device", "list"}).out;
    EXPECT_NE(devices.find("device_id=20 code=DEV-20"), std::string::npos);
    // The price was given to add and the description to set. Finding both shows that set keeps the
    // fields it was not given. The quotes belong to the listing, since the description contains a
    // space.
    EXPECT_NE(devices.find("description=\"Air hockey\" price1_1=0.75"), std::string::npos) << devices;

    EXPECT_EQ(run({"staff", "add", "11112222", "--staff_id", "S-NEW", "--access", "20=1,2"}).exit, 0);
    EXPECT_EQ(run({"staff", "set", "11112222", "--access", "*=2"}).exit, 0);
    // Setting access replaces the earlier list instead of adding to it: 20=1,2 is gone and only
    // *=2 remains.
    EXPECT_NE(run({"staff", "list"}).out.find("11112222 staff_id=S-NEW access=\"*=2\""), std::string::npos);

    // Operator changes of money are in the ledger, so balances still check against it.
    const auto ledger = run({"ledger"});
    // Set takes an absolute balance, but the ledger records the difference: 0.05 - 3.10 = -3.05.
    // E-tickets were not named, so their change is 0.
    EXPECT_NE(ledger.out.find("adjust accepted card=2001 amount=-3.05 etickets=0 balance=0.05 reason=\"card set\""),
              std::string::npos)
        << ledger.out;
    const auto check = run({"check"});
    EXPECT_EQ(check.exit, 0);
    EXPECT_EQ(check.out, "ledger consistent\n");
}

TEST_F(AdminCli, badInput_clearErrorNonZeroExitAndNothingChanged)
{
    // JSON cut off in the middle, so the import fails while parsing and before any record is
    // looked at.
    writeFile("broken.json", "{\"cards\": [");
    // The good card comes first, so a half-done import would leave it behind.
    writeFile("badcard.json", R"({"cards": [{"number": "3001", "balance": "1.00"},
                                             {"number": "3002", "balance": "1.234"}]})");
    // The balance is a JSON number here. Money has to be given as text, so 5.5 is refused although
    // its value would fit.
    writeFile("float.json", R"({"cards": [{"number": "3001", "balance": 5.5}]})");
    // A misspelt field name must stop the import. If it were skipped, the device would be stored
    // without the price the operator meant to give.
    writeFile("typo.json", R"({"devices": [{"code": "DEV-30", "device_id": "30", "pricee1_1": "1.00"}]})");
    writeFile("badprice.json", R"({"devices": [{"code": "DEV-30", "device_id": "30", "price1_1": "one"}]})");
    // The card is fine, but the status entry names device 99, which neither the seed nor this file
    // defines. The card must not be stored either.
    writeFile("nodevice.json", R"({"cards": [{"number": "3001"}], "status": {"99": {"freeplay": "1"}}})");
    writeFile("twice.json", R"({"cards": [{"number": "3001"}, {"number": "3001"}]})");
    writeFile("tag.json", R"({"devices": [{"code": "DEV-30", "device_id": "30", "description": "a</description>"}]})");
    // The id 30 is new but the code DEV-11 already belongs to a device in the seed, and two
    // devices may not share a code.
    writeFile("codeclash.json", R"({"devices": [{"code": "DEV-11", "device_id": "30"}]})");

    // Each entry is what follows "admin --db <address>". Many of them reuse card 3001 or device
    // 30, which works only because no case leaves its record behind. A leftover would make a later
    // case fail for the wrong reason.
    const std::vector<std::vector<std::string>> cases{
        {"import", file("broken.json")},
        {"import", file("badcard.json")},
        {"import", file("float.json")},
        {"import", file("typo.json")},
        {"import", file("badprice.json")},
        {"import", file("nodevice.json")},
        {"import", file("twice.json")},
        {"import", file("tag.json")},
        {"import", file("codeclash.json")},
        {"import", file("missing.json")},
        {"import"},
        {"card", "add", "1001", "--balance", "1.00"},
        {"card", "add", "3001", "--balance", "-1"},
        {"card", "add", "3001", "--balance", "1e3"},
        {"card", "add", "3001", "--balance", "1.0.0"},
        {"card", "add", "3001", "--colour", "red"},
        {"card", "add", "3001", "--balance"},
        {"card", "set", "1001", "--balance", "abc"},
        {"card", "set", "1001", "--etickets", "-2"},
        {"card", "set", "1001", "--livecard", "2"},
        {"card", "set", "1001"},
        {"card", "set", "9999", "--balance", "1.00"},
        {"card", "frob"},
        {"device", "add", "--code", "DEV-30"},
        {"device", "add", "--code", "DEV-11", "--device_id", "30"},
        {"device", "add", "--code", "DEV-30", "--device_id", "*"},
        {"device", "set", "11", "--price1_1", "1.234"},
        {"device", "set", "11", "--bogus", "1"},
        {"device", "set", "11", "--description", "a<b"},
        {"device", "set", "11", "--device_id", "12"},
        {"device", "set", "99", "--freeplay", "1"},
        {"staff", "add", "11112222"},
        {"staff", "add", "12345678", "--staff_id", "S-X"},
        {"staff", "add", "11112222", "--staff_id", "S-ADMIN"},
        {"staff", "add", "11112222", "--staff_id", "S-X", "--access", "11"},
        {"staff", "set", "99999999", "--staff_id", "S-X"},
        {"staff", "set", "12345678", "--access", "11=1", "--no-access"},
        {"ledger", "extra"},
        {"frobnicate"},
    };
    const std::string before = everything();
    for (const auto& args : cases) {
        std::string context;
        for (const auto& a : args)
            context += a + " ";
        // Four things must hold for each case: a non-zero exit, an error that starts with the
        // program's name, nothing on standard output that a calling script could take for a
        // result, and unchanged records.
        const auto result = run(args);
        EXPECT_NE(result.exit, 0) << context;
        EXPECT_NE(result.err.find("pellindrow-backoffice: "), std::string::npos) << context;
        EXPECT_EQ(result.out, "") << context;
        EXPECT_EQ(everything(), before) << context;
    }
    // Errors name what is wrong.
    EXPECT_NE(run({"import", file("badcard.json")}).err.find("cards[1].balance"), std::string::npos);
    EXPECT_NE(run({"import", file("typo.json")}).err.find("pricee1_1"), std::string::npos);
    EXPECT_NE(run({"card", "add", "1001"}).err.find("card 1001 already exists"), std::string::npos);

    // Without --db, or without arguments at all, the result is 2. That differs from the 1 given
    // when a well-formed command cannot be carried out, such as asking for the secret of an
    // unknown device.
    std::ostringstream out, err;
    EXPECT_EQ(runCli({"admin", "card", "list"}, out, err), 2);
    EXPECT_EQ(runCli({}, out, err), 2);
}

// ---- the executable itself -------------------------------------------------------------

TEST_F(AdminCli, topUpAddsToTheBalanceAPlayLeft)
{
    // A play lands between the operator reading 5.00 and topping up by 2.00: a relative
    // top-up keeps it, where "card set --balance 7.00" would have undone it.
    Store store(db);
    ASSERT_TRUE(store.recordPlay("1001", "11", 125, 1).accepted);
    // With --amount, add works on a card that exists already. Without it the same command is
    // refused because card 1001 is there, as the test above checks.
    const auto topUp = run({"card", "add", "1001", "--amount", "2.00"});
    ASSERT_EQ(topUp.exit, 0) << topUp.err;
    // 5.00 less the play of 1.25 is 3.75, and 3.75 + 2.00 = 5.75. Had the top-up started from the
    // 5.00 read earlier, this would show 7.00.
    EXPECT_EQ(topUp.out, "1001 balance=5.75 etickets=10 disableeticket=0 livecard=1\n");
    EXPECT_NE(run({"ledger"}).out.find("adjust accepted card=1001 amount=2.00 etickets=0 balance=5.75"),
              std::string::npos);
    EXPECT_EQ(run({"check"}).out, "ledger consistent\n");

    const auto before = everything();
    // A top-up must not create a card, take money away or pass the highest balance, and it cannot
    // be combined with an absolute --balance.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"card", "add", "NOPE", "--amount", "1.00"},
                                                {"card", "add", "1001", "--amount", "-1.00"},
                                                {"card", "add", "1001", "--amount", "9999999.99"},
                                                {"card", "add", "1001", "--amount", "1.00", "--balance", "2.00"}}) {
        EXPECT_NE(run(bad).exit, 0) << bad.back();
    }
    EXPECT_EQ(everything(), before);
}

TEST_F(AdminCli, refusalsListedPerClientAndHour)
{
    Store store(db);
    for (int i = 0; i < 3; ++i)
        store.recordPlay("NO-SUCH-CARD", "11", 125, 1, {"192.0.2.7", ""});
    // Three identical refusals must come out as one line with count=3. The search starts at the
    // space before client=, so the time at the front of the line is left open.
    const auto listed = run({"refusals"});
    ASSERT_EQ(listed.exit, 0);
    EXPECT_NE(listed.out.find(" client=192.0.2.7 play reason=\"unknown card\" count=3\n"), std::string::npos)
        << listed.out;
}

// A database written before client addresses and device secrets existed opens, keeps its
// records and takes new ones.
TEST(StoreFile, olderFileIsBroughtUpToDateAndKeepsItsRecords)
{
    TempDir dir;
    const std::string path = (dir.path() / "old.db").string();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // The old table is built by hand. The device_id column is skipped in the loop because it
        // is already declared here as the primary key.
        std::string devices = "CREATE TABLE devices(device_id TEXT PRIMARY KEY, code TEXT NOT NULL UNIQUE";
        for (const auto& tag : configurationTags())
            if (tag != "device_id")
                devices += ", " + tag + " TEXT NOT NULL";
        devices += ", version TEXT NOT NULL DEFAULT '');";
        // The INSERT names no columns, so its values must follow the table's column order. Both
        // loops walk configurationTags() in the same order for that reason, with the version last
        // in both.
        std::string insertDevice = "INSERT INTO devices VALUES('11', 'DEV-11'";
        for (const auto& tag : configurationTags())
            if (tag != "device_id")
                insertDevice += tag.starts_with("price") ? ", '1.00'" : ", '0'";
        insertDevice += ", '2.0');";
        const std::string sql =
            devices + insertDevice +
            "CREATE TABLE ledger(id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')), kind TEXT NOT NULL,"
            " outcome TEXT NOT NULL, reason TEXT NOT NULL DEFAULT '', card TEXT NOT NULL DEFAULT '',"
            " device_id TEXT NOT NULL DEFAULT '', amount_cents INTEGER, quantity INTEGER, etickets INTEGER,"
            " balance_cents INTEGER, staff_card TEXT NOT NULL DEFAULT '', function TEXT NOT NULL DEFAULT '',"
            " nofreeplays INTEGER, location_id TEXT NOT NULL DEFAULT '', version TEXT NOT NULL DEFAULT '');"
            "INSERT INTO ledger(at, kind, outcome, card, device_id, amount_cents, balance_cents)"
            " VALUES('2024-01-01T00:00:00.000Z', 'adjust', 'accepted', '1001', '', 500, 500);"
            "CREATE TABLE cards(number TEXT PRIMARY KEY, balance_cents INTEGER NOT NULL, etickets INTEGER NOT NULL,"
            " disableeticket INTEGER NOT NULL, livecard INTEGER NOT NULL);"
            "INSERT INTO cards VALUES('1001', 500, 0, 0, 1);";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        // The raw connection is closed before Store opens the path, so the upgrade meets a
        // finished file that nobody else holds open.
        sqlite3_close(db);
    }
    Store store(path);
    ASSERT_EQ(store.ledger().size(), 1u);
    EXPECT_EQ(store.ledger()[0].client, "");
    // The old row was filled with 1.00, 0 and 2.0 only, so 5000 has to be a default supplied when
    // the file was opened. The version 2.0 was in the old row and must survive.
    EXPECT_EQ(store.deviceById("11")->at("max_etickets"), "5000");
    EXPECT_EQ(store.deviceById("11")->at("version"), "2.0");
    EXPECT_FALSE(store.deviceKey("DEV-11"));
    ASSERT_TRUE(store.recordPlay("1001", "11", 100, 1, {"127.0.0.1", ""}).accepted);
    EXPECT_EQ(store.ledger().back().client, "127.0.0.1");
    // The old record of 500 cents matches the old balance of 500. After a play of 100, both sides
    // must come to 400.
    EXPECT_TRUE(store.checkLedger().empty());
    EXPECT_FALSE(store.rotateDeviceSecret("DEV-11").empty());
}

TEST(ServeCommand, printsChosenAddressFirstAndStopsCleanlyOnSigterm)
{
    TempDir dir;
    const std::string db = (dir.path() / "backoffice.db").string();
    std::ofstream(dir.path() / "seed.json") << kSeed;
    std::ostringstream out, err;
    ASSERT_EQ(runCli({"admin", "--db", db, "import", (dir.path() / "seed.json").string()}, out, err), 0) << err.str();

    // The secret is printed once, and is never part of what the device list shows.
    std::ostringstream secretOut;
    ASSERT_EQ(runCli({"admin", "--db", db, "device", "secret", "DEV-11"}, secretOut, err), 0) << err.str();
    std::string secret = secretOut.str();
    // The output is 64 characters plus one at the end, which pop_back removes. The search in the
    // device list and the request proof below both need the bare secret.
    ASSERT_EQ(secret.size(), 65u) << secret;
    secret.pop_back();
    std::ostringstream list;
    ASSERT_EQ(runCli({"admin", "--db", db, "device", "list"}, list, err), 0);
    EXPECT_EQ(list.str().find(secret), std::string::npos);
    EXPECT_EQ(runCli({"admin", "--db", db, "device", "secret", "NO-SUCH"}, out, err), 1);

    // Port 0 lets the system choose a free port, so test runs side by side do not collide. The
    // port is known only from the first line the server prints, which is why that line has to be
    // the address.
    BuiltServer server({"serve", "--db", db, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(server.started());
    const std::string address = server.firstLine();
    ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
    const auto [host, port] = parseListenAddress(address);
    ASSERT_GT(port, 0);

    httplib::Client client(host, port);
    const std::string target = "/QEL/qel_getbalance.php?bcode=1001";
    // The same request goes out twice. Without proof headers it gets 403 and no balance, and with
    // them it gets 5.00, so the headers alone make the difference.
    const auto unsigned_ = client.Get(target);
    ASSERT_TRUE(unsigned_);
    EXPECT_EQ(unsigned_->status, 403);
    EXPECT_EQ(readerValue(unsigned_->body, "<balance>"), "");
    httplib::Headers headers;
    // The proof is computed from the method, the target, the time and a new nonce, so it must be
    // given the same target string that is then requested.
    for (const auto& [name, value] : requestProofHeaders(secret, "DEV-11", "GET", target, unixNow(), newProofNonce()))
        headers.emplace(name, value);
    const auto reply = client.Get(target, headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(readerValue(reply->body, "<balance>"), "5.00");
    EXPECT_EQ(server.terminate(), 0);
}

TEST(ServeCommand, dashboardHostsOption_isWhatTheDashboardAnswersUnder)
{
    // A page on any other name that resolves to this server (DNS rebinding) gets 403.
    // Without the option the names are localhost and the address serve listens on.
    struct Server {
        std::vector<std::string> options;
        std::vector<std::pair<std::string, int>> hostAndStatus;
    };
    const Server servers[] = {
        {{"--listen", "127.0.0.2:0"}, {{"127.0.0.2", 200}, {"localhost", 200}, {"evil.example", 403}}},
        {{"--listen", "127.0.0.2:0", "--dashboard-hosts", "office.example,till.example"},
         {{"till.example", 200}, {"Office.Example", 200}, {"127.0.0.2", 403}, {"localhost", 403}}},
    };
    TempDir dir;
    const std::string db = (dir.path() / "backoffice.db").string();
    {
        Store store(db);
        DashboardStore(store).addOperator({"boss", hashOperatorPassword("boss-password-1"), "manager"});
    }
    for (const auto& s : servers) {
        std::vector<std::string> args{"serve", "--db", db};
        args.insert(args.end(), s.options.begin(), s.options.end());
        BuiltServer server(args);
        ASSERT_TRUE(server.started());
        const auto [host, port] = parseListenAddress(server.firstLine());
        httplib::Client client(host, port);
        for (const auto& [name, status] : s.hostAndStatus) {
            const auto reply = client.Get("/admin/", {{"Host", name + ":" + std::to_string(port)}});
            ASSERT_TRUE(reply) << name;
            EXPECT_EQ(reply->status, status) << s.options.back() << ", Host " << name;
        }
        EXPECT_EQ(server.terminate(), 0);
    }
}

}  // namespace
}  // namespace pellindrow::bo::test
