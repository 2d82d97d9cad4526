// A chain of sites: several server processes on one PostgreSQL database, moving a site's
// SQLite file into it, and forgetting old record ids (on either database).

#include "BackOfficeFixture.h"
#include "BuiltServer.h"
#include "backoffice_server/Cli.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

namespace pellindrow::bo::test {
namespace {

// A server process of the chain and what a reader needs to call it.
struct ChainServer {
    explicit ChainServer(const std::string& db) : process({"serve", "--db", db, "--listen", "127.0.0.1:0"})
    {
        const std::string line = process.firstLine();
        const auto colon = line.rfind(':');
        if (colon != std::string::npos)
            port = std::atoi(line.c_str() + colon + 1);
    }
    BuiltServer process;
    int port = 0;
};

HttpReply signedGet(int port, const std::string& code, const std::string& secret, const std::string& target,
                    const std::string& recordId = {})
{
    auto headers = signedHeaders(secret, code, target, unixNow(), newProofNonce(), recordId);
    if (!recordId.empty())
        headers.emplace(protocol::kRecordIdHeader, recordId);
    return getFrom(port, target, headers);
}

std::string play(const std::string& card) { return "/QEL/qel_addtrans.php?bcode=" + card + "&device_id=11&points=0.01&quantity=1"; }

class Chain : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!onPostgres())
            GTEST_SKIP() << "several servers share one database only on PostgreSQL";
        Store store(db.address());
        store.importSeed(parseSeedText(kSeed));
        store.setDevice("11", {{"price1_1", "0.01"}});
        secret11 = store.rotateDeviceSecret("DEV-11");
        secret12 = store.rotateDeviceSecret("DEV-12");
    }

    TempDir dir;
    TestDatabase db{dir.path()};
    std::string secret11, secret12;
};

TEST_F(Chain, readersOnTwoServersPlayingTheSameCards_neverLoseOrDoubleACent)
{
    constexpr int kCards = 3, kCentsEach = 100;
    {
        Store store(db.address());
        for (int c = 0; c < kCards; ++c)
            store.addCard(Card{"CHAIN-" + std::to_string(c), kCentsEach, 0, false, true});
    }
    ChainServer one(db.address()), two(db.address());
    ASSERT_NE(one.port, 0);
    ASSERT_NE(two.port, 0);
    const int ports[2] = {one.port, two.port};

    // 480 attempts of 0.01 on 3.00 in all: every card runs dry on both servers at once.
    constexpr int kPlayers = 16, kPlaysEach = 30;
    constexpr int kCollectors = 4, kCreditsEach = 15;
    std::atomic<int> accepted{0}, refused{0}, failed{0}, credited{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kPlayers; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPlaysEach; ++i) {
                const auto reply = signedGet(ports[(t + i) % 2], "DEV-11", secret11, play("CHAIN-" + std::to_string((t + i) % kCards)));
                const auto status = readerValue(reply.body, "<status>");
                (reply.status == 200 && status == "1" ? accepted : reply.status == 200 && status == "0" ? refused : failed)++;
            }
        });
    for (int t = 0; t < kCollectors; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCreditsEach; ++i) {
                const auto reply = signedGet(ports[(t + i + 1) % 2], "DEV-12", secret12,
                                             "/QEL/qel_eticketwin_confirmed.php?bcode=CHAIN-" +
                                                 std::to_string(i % kCards) + "&device_id=12&etickets=1");
                (readerValue(reply.body, "<status>") == "1" ? credited : failed)++;
            }
        });
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(failed, 0);
    EXPECT_EQ(accepted, kCards * kCentsEach);
    EXPECT_EQ(refused, kPlayers * kPlaysEach - kCards * kCentsEach);
    EXPECT_EQ(credited, kCollectors * kCreditsEach);

    Store store(db.address());
    std::int64_t taken = 0, etickets = 0;
    for (int c = 0; c < kCards; ++c) {
        const Card card = store.card("CHAIN-" + std::to_string(c)).value();
        EXPECT_GE(card.balanceCents, 0);
        taken += kCentsEach - card.balanceCents;
        etickets += card.etickets;
    }
    // Accepted plays x price = money taken, and the ledger says the same.
    EXPECT_EQ(taken, accepted.load() * 1);
    EXPECT_EQ(etickets, credited.load());
    int acceptedRecords = 0;
    for (const auto& record : store.ledger())
        if (record.kind == "play" && record.outcome == "accepted" && record.card.starts_with("CHAIN-"))
            ++acceptedRecords;
    EXPECT_EQ(acceptedRecords, accepted.load());
    EXPECT_EQ(store.checkLedger(), std::vector<std::string>{});
}

TEST_F(Chain, oneRecordIdSentToBothServersAtOnce_appliedOnceAndAnsweredAlike)
{
    {
        Store store(db.address());
        store.addCard(Card{"TWICE", 1000, 0, false, true});
    }
    ChainServer one(db.address()), two(db.address());
    constexpr int kRecords = 20;
    for (int r = 0; r < kRecords; ++r) {
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", r);
        HttpReply replies[2];
        std::thread a([&] { replies[0] = signedGet(one.port, "DEV-11", secret11, play("TWICE"), id); });
        std::thread b([&] { replies[1] = signedGet(two.port, "DEV-11", secret11, play("TWICE"), id); });
        a.join();
        b.join();
        EXPECT_EQ(replies[0].status, 200) << replies[0].body;
        EXPECT_EQ(readerValue(replies[0].body, "<status>"), "1");
        EXPECT_EQ(replies[0].body, replies[1].body) << "record " << r;
    }
    Store store(db.address());
    EXPECT_EQ(store.card("TWICE")->balanceCents, 1000 - kRecords);
    int plays = 0;
    for (const auto& record : store.ledger())
        plays += record.card == "TWICE" && record.kind == "play";
    EXPECT_EQ(plays, kRecords);
}

TEST_F(Chain, aRequestTakenByOneServer_isRefusedByTheOther)
{
    {
        Store store(db.address());
        store.addCard(Card{"REPLAY", 1000, 0, false, true});
    }
    ChainServer one(db.address()), two(db.address());
    // Someone on the network copies a reader's play, proof and all, and offers it to the
    // other server within the proof's window: as it was, and with a record id of its own.
    const std::string target = play("REPLAY");
    const std::string id = "00000000-0000-4000-8000-000000000001";
    const auto headers = signedHeaders(secret11, "DEV-11", target, unixNow(), newProofNonce(), id);
    auto send = [&](int port, const std::string& recordId) {
        httplib::Headers copy = headers;
        copy.emplace(protocol::kRecordIdHeader, recordId);
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(30);
        const auto response = client.Get(target, copy);
        return response ? readerValue(response->body, "<error>") + " " + std::to_string(response->status) : "none";
    };
    EXPECT_EQ(send(one.port, id), " 200");
    EXPECT_EQ(send(two.port, id), "device proof already used, nothing was recorded 403");
    EXPECT_EQ(send(two.port, "00000000-0000-4000-8000-000000000002"), "device proof refused, nothing was recorded 403");
    EXPECT_EQ(send(one.port, id), "device proof already used, nothing was recorded 403");
    Store store(db.address());
    EXPECT_EQ(store.card("REPLAY")->balanceCents, 999);
}

// ---- forgetting old record ids --------------------------------------------------------------

TEST(RecordIdPruning, idsOlderThanTheWindowAreForgottenRecentOnesKept)
{
    constexpr std::int64_t kDay = 86400, kNow = 1'800'000'000;
    TempDir dir;
    TestDatabase db(dir.path());
    std::int64_t now = kNow;
    Store::Options options;
    options.clock = [&] { return now; };
    Store store(db.address(), options);
    store.importSeed(parseSeedText(kSeed));  // card 1001: 5.00; device 11 charges 1.25

    auto playWithId = [&](const std::string& id) {
        RequestContext from{"127.0.0.1", "", id, "/QEL/qel_addtrans.php?bcode=1001"};
        return store.recordPlay("1001", "11", 125, 1, from, [](const PlayOutcome& o) {
            return ScriptReply{200, std::to_string(o.balanceCents)};
        });
    };
    now = kNow - 100 * kDay;
    EXPECT_FALSE(playWithId("old").repeated);
    now = kNow - 10 * kDay;
    EXPECT_FALSE(playWithId("recent").repeated);
    now = kNow;

    EXPECT_EQ(store.pruneRecordIds(kNow - 90 * kDay), 1);
    const auto recent = playWithId("recent");
    EXPECT_TRUE(recent.repeated);
    EXPECT_EQ(recent.answer->body, "250");
    // The old id is gone: its repeat is a new record.
    EXPECT_FALSE(playWithId("old").repeated);
    EXPECT_EQ(store.card("1001")->balanceCents, 500 - 3 * 125);
    EXPECT_EQ(store.pruneRecordIds(kNow - 90 * kDay), 0);
}

// ---- moving a site into the chain database --------------------------------------------------

struct CliRun {
    int exit = -1;
    std::string out, err;
};

CliRun cli(const std::vector<std::string>& args)
{
    std::ostringstream out, err;
    CliRun run;
    run.exit = runCli(args, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

class Migrate : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!onPostgres())
            GTEST_SKIP() << "migrate moves a site into a PostgreSQL database";
        chainDb = std::make_unique<TestDatabase>(dir.path(), true);
        Store site(sitePath);
        site.importSeed(parseSeedText(kSeed));
        siteSecret = site.rotateDeviceSecret("DEV-11");
        site.topUpCard("1002", 300);
        site.recordPlay("1001", "11", 125, 1, RequestContext{"10.0.0.5", "", "kept-id", "/QEL/play"},
                        [](const PlayOutcome& o) { return ScriptReply{200, "balance " + std::to_string(o.balanceCents)}; });
        site.recordVersion("12", "2.4.0");
    }
    CliRun migrate() { return cli({"admin", "migrate", "--from", sitePath, "--to", chain().address()}); }
    // Everything in the chain database as the operator lists it.
    std::string chainListing()
    {
        std::string all;
        for (const char* what : {"card", "device", "staff", "ledger"})
            all += cli({"admin", "--db", chain().address(), what, "list"}).out + cli({"admin", "--db", chain().address(), what}).out;
        return all;
    }

    TempDir dir;
    std::string sitePath = (dir.path() / "site.db").string();
    std::unique_ptr<TestDatabase> chainDb;
    std::string siteSecret;

    const TestDatabase& chain() const { return *chainDb; }
};

TEST_F(Migrate, movesEverythingWithItsHistory_andAgainDoublesNothing)
{
    const auto first = migrate();
    ASSERT_EQ(first.exit, 0) << first.err;
    Store site(sitePath), target(chain().address());
    EXPECT_EQ(target.cards(), site.cards());
    EXPECT_EQ(target.devices(), site.devices());
    EXPECT_EQ(target.staff(), site.staff());
    EXPECT_EQ(target.deviceKey("DEV-11")->secret, siteSecret);
    EXPECT_EQ(target.ledger().size(), site.ledger().size());
    EXPECT_EQ(target.checkLedger(), std::vector<std::string>{});
    // A reader resending a record the old site answered gets that answer, nothing charged.
    const auto resend = target.recordPlay("1001", "11", 125, 1, RequestContext{"10.0.0.5", "", "kept-id", "/QEL/play"},
                                          [](const PlayOutcome&) { return ScriptReply{200, "new"}; });
    EXPECT_TRUE(resend.repeated);
    EXPECT_EQ(resend.answer->body, "balance 375");

    const auto before = chainListing();
    const auto again = migrate();
    EXPECT_EQ(again.exit, 0) << again.err;
    EXPECT_NE(again.out.find("already there"), std::string::npos) << again.out;
    EXPECT_EQ(chainListing(), before);
}

struct Conflict {
    const char* name;
    std::function<void(Store&)> prepare;  // what the chain database already holds
    const char* named;                    // what the refusal names
};

class MigrateConflict : public Migrate, public ::testing::WithParamInterface<Conflict> {};

TEST_P(MigrateConflict, somethingAlreadyThereWithOtherValues_refusesTheWholeMove)
{
    {
        Store target(chain().address());
        GetParam().prepare(target);
    }
    const auto before = chainListing();
    const auto run = migrate();
    EXPECT_EQ(run.exit, 1);
    EXPECT_NE(run.err.find(GetParam().named), std::string::npos) << run.err;
    EXPECT_EQ(chainListing(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Chain, MigrateConflict,
    ::testing::Values(
        Conflict{"cardWithAnotherBalance", [](Store& s) { s.addCard(Card{"1003", 100, 0, false, true}); }, "card 1003"},
        Conflict{"deviceWithAnotherDescription",
                 [](Store& s) { s.addDevice({{"device_id", "12"}, {"code", "DEV-12"}, {"description", "Other"}}); },
                 "device 12"},
        Conflict{"codeHeldByAnotherDevice", [](Store& s) { s.addDevice({{"device_id", "99"}, {"code", "DEV-11"}}); },
                 "DEV-11"},
        Conflict{"staffCardWithAnotherStaffId",
                 [](Store& s) { s.addStaff(StaffCard{"87654321", "S-OTHER", {{"*", {"2"}}}}); }, "staff card 87654321"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MigrateUsage, targetMustBePostgresAndSourceMustExist)
{
    TempDir dir;
    EXPECT_EQ(cli({"admin", "migrate", "--from", (dir.path() / "a.db").string(), "--to", (dir.path() / "b.db").string()}).exit, 2);
    EXPECT_EQ(cli({"admin", "migrate", "--from", (dir.path() / "missing.db").string(), "--to", "postgresql://x/y"}).exit, 1);
    EXPECT_EQ(cli({"admin", "migrate", "--to", "postgresql://x/y"}).exit, 2);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.db"));
}

}  // namespace
}  // namespace pellindrow::bo::test

namespace pellindrow::bo::test {
namespace {

TEST(PostgresAddress, passwordsNeverAppearInMessages)
{
    struct Case {
        const char* address;
        const char* shown;
    };
    const Case cases[] = {
        {"postgresql://bo:s3cret@db.example/chain", "postgresql://bo:***@db.example/chain"},
        {"postgres://bo@db/chain?password=s3cret&sslmode=require", "postgres://bo@db/chain?password=***&sslmode=require"},
        {"postgresql://bo@/chain?host=/run/postgresql", "postgresql://bo@/chain?host=/run/postgresql"},
        {"/var/lib/site.db", "/var/lib/site.db"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redactedAddress(c.address), c.shown);

    // A server that cannot be reached: the message names the address, not the password.
    TempDir dir;
    const std::string address = "postgresql://bo:s3cret@/chain?host=" + dir.path().string() + "&connect_timeout=2";
    try {
        Store store(address);
        ADD_FAILURE() << "opened a database that does not exist";
    } catch (const StorageError& e) {
        EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("bo:***@"), std::string::npos) << e.what();
    }
}

TEST(ServeOptions, recordIdDaysMustBeAPositiveNumber)
{
    TempDir dir;
    for (const char* days : {"0", "-1", "ninety", "1.5"}) {
        std::ostringstream out, err;
        EXPECT_EQ(runCli({"serve", "--db", (dir.path() / "db").string(), "--listen", "127.0.0.1:0", "--record-id-days", days},
                         out, err),
                  2)
            << days;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "db"));
}

}  // namespace
}  // namespace pellindrow::bo::test
