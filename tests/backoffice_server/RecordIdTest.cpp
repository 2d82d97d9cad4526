// Record ids: a reader that resends a record it got no answer for must not be charged or
// credited twice. Each recording request with a record id is applied once; a repeat gets
// the first answer byte for byte, however many copies arrive at the same moment.

#include "BackOfficeFixture.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pellindrow::bo::test {
namespace {

// Sends recording requests to a running BackOffice with record id headers and checks that one id
// leads to one ledger entry and one answer. Most requests pass through sendWithIds, so a repeat
// agrees with the first in id and target while its proof is made anew. The parameterised suite
// runs the same two checks over several recording scripts, and the tests after it cover refusals,
// spellings, reuse and storage failures. The last tests use threads; the grouped commit one calls
// Store directly and fixes the order of events with a lock held on a second connection.
const char* const kId = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

// Puts n in the last twelve digits of a well-formed UUID, so 1001 ends in 000000001001 and
// different n give different ids. The text is 36 characters long, which fits the buffer with its
// terminator.
std::string idNumbered(int n)
{
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// Sends `target` signed afresh (a resend carries a new proof) with these record id headers;
// the proof covers the first, as a reader's covers the one it sends.
HttpReply sendWithIds(BackOffice& office, const std::string& target, const std::vector<std::string>& ids)
{
    auto headers = office.proofHeaders(target, {}, {}, {}, ids.empty() ? std::string() : ids.front());
    // Each id becomes a header of its own, which is how a request with two ids is made; an empty
    // list sends none.
    for (const auto& id : ids)
        headers.emplace(protocol::kRecordIdHeader, id);
    return office.rawGet(target, headers);
}

HttpReply sendWithId(BackOffice& office, const std::string& target, const std::string& id)
{
    return sendWithIds(office, target, {id});
}

// A missing header comes back as the text (none), so that a test can tell it from one that is
// present but empty.
std::string idempotentHeader(const HttpReply& reply)
{
    const auto found = reply.headers.find(protocol::kIdempotentHeader);
    return found == reply.headers.end() ? std::string("(none)") : found->second;
}

// One row of the parameterised suite. The name becomes part of the gtest name through the lambda
// at the instantiation, so it must be unique and made of letters and digits.
struct RecordCase {
    const char* name;
    const char* script;
    Args args;
};

// gtest builds the fixture anew for each test and row, so every case starts with its own
// BackOffice in which kId has not been used.
class RecordIdOnce : public ::testing::TestWithParam<RecordCase> {
protected:
    BackOffice office;
};

TEST_P(RecordIdOnce, repeatedRecordId_appliedOnceAndAnsweredWithTheFirstAnswer)
{
    const auto& c = GetParam();
    // Built once and sent unchanged, because an id is tied to the request it first came with:
    // another target under the same id gets 409.
    const std::string target = office.readerTarget(c.script, c.args);
    const auto ledgerBefore = office.store().ledger().size();

    const auto first = sendWithId(office, target, kId);
    // These two checks are fatal: if the first request were refused, identical repeats would say
    // nothing about a record being applied once.
    ASSERT_EQ(first.status, 200) << first.body;
    ASSERT_EQ(readerValue(first.body, "<status>"), "1") << first.body;
    const auto afterFirst = office.snapshot();
    const auto ledgerAfterFirst = office.store().ledger().size();
    // Each script in the suite adds exactly one ledger row, the version report and the staff
    // action included.
    EXPECT_EQ(ledgerAfterFirst, ledgerBefore + 1);

    for (int repeat = 0; repeat < 2; ++repeat) {
        const auto again = sendWithId(office, target, kId);
        EXPECT_EQ(again.status, first.status);
        EXPECT_EQ(again.body, first.body);
        EXPECT_EQ(idempotentHeader(again), "1");
    }
    EXPECT_EQ(idempotentHeader(first), "1");
    // Compared after both repeats, so a change made by either of them shows here.
    EXPECT_EQ(office.snapshot(), afterFirst);
    EXPECT_EQ(office.store().ledger().size(), ledgerAfterFirst);
    EXPECT_TRUE(office.store().checkLedger().empty());
}

// The counterpart of the test above: equal requests without an id add two ledger rows, so it is
// the id that marks a repeat and not equal content.
TEST_P(RecordIdOnce, withoutRecordId_eachRequestIsAppliedAsBefore)
{
    const auto& c = GetParam();
    const auto ledgerBefore = office.store().ledger().size();
    const auto first = office.readerGet(c.script, c.args);
    const auto second = office.readerGet(c.script, c.args);
    EXPECT_EQ(readerValue(first.body, "<status>"), "1") << first.body;
    EXPECT_EQ(readerValue(second.body, "<status>"), "1") << second.body;
    EXPECT_EQ(idempotentHeader(first), "(none)");
    EXPECT_EQ(office.store().ledger().size(), ledgerBefore + 2);
}

// A further recording script gets both checks by adding a row. Its cards and device must be known
// to the fixture's data, and it must succeed twice in a row, since withoutRecordId sends it twice
// and expects status 1 both times.
INSTANTIATE_TEST_SUITE_P(
    RecordingScripts, RecordIdOnce,
    ::testing::Values(
        RecordCase{"play", "qel_addtrans.php", {{"bcode", "1001"}, {"device_id", "11"}, {"points", "1.25"}, {"quantity", "1"}}},
        RecordCase{"eticket", "qel_eticketwin.php", {{"bcode", "1001"}, {"device_id", "11"}, {"etickets", "40"}}},
        RecordCase{"confirmedETicket", "qel_eticketwin_confirmed.php",
                   {{"bcode", "1001"}, {"device_id", "11"}, {"etickets", "40"}}},
        RecordCase{"courtesy", "qel_addcourtesy_trans.php",
                   {{"bcode", "1001"}, {"device_id", "11"}, {"nofreeplays", "3"}, {"staffcardnum", "87654321"}}},
        RecordCase{"staffAction", "qel_staffcardaction.php",
                   {{"staffcardnum", "12345678"}, {"device_id", "11"}, {"function", "2"}, {"nofreeplays", "0"},
                    {"location_id", "7"}}},
        RecordCase{"version", "qel_writeversion.php", {{"device_id", "11"}, {"version_num", "2.4"}}}),
    [](const auto& info) { return std::string(info.param.name); });

class RecordIdTest : public ::testing::Test {
protected:
    // Equal arguments give an equal target, which the repeat tests rely on when they call this
    // again instead of keeping the string. The default amount of 1.25 is 125 cents.
    std::string playTarget(const std::string& card, const std::string& amount = "1.25")
    {
        return office.readerTarget("qel_addtrans.php",
                                   {{"bcode", card}, {"device_id", "11"}, {"points", amount}, {"quantity", "1"}});
    }
    BackOffice office;
};

TEST_F(RecordIdTest, money_debitedOnceAndBalanceAnsweredAsAtTheFirstTime)
{
    // The card starts with 5.00, so one play leaves 3.75.
    const auto first = sendWithId(office, playTarget("1001"), kId);
    EXPECT_EQ(readerValue(first.body, "<balance>"), "3.75");
    // Another play in between: the repeat still answers the balance the first play left.
    ASSERT_EQ(readerValue(office.rawGet(playTarget("1001")).body, "<status>"), "1");
    const auto repeat = sendWithId(office, playTarget("1001"), kId);
    EXPECT_EQ(repeat.body, first.body);
    // Two plays are charged and not three, which leaves 250 cents although the repeat still says
    // 3.75.
    EXPECT_EQ(office.balanceOf("1001"), 500 - 2 * 125);
}

TEST_F(RecordIdTest, refusedRecord_staysRefusedOnRepeatEvenOnceItWouldPass)
{
    // 1002 holds 0.99: the play is refused, and that is the record's one outcome.
    const auto first = sendWithId(office, playTarget("1002"), kId);
    ASSERT_EQ(readerValue(first.body, "<status>"), "0");
    // With 99 + 500 = 599 cents the play would now pass; a repeat that was judged afresh would
    // leave 474.
    office.store().topUpCard("1002", 500);
    const auto repeat = sendWithId(office, playTarget("1002"), kId);
    EXPECT_EQ(repeat.body, first.body);
    EXPECT_EQ(office.balanceOf("1002"), 599);
}

// The spellings have to be brought to one form before the id is looked up. Compared as plain text
// they would be three records and leave 500 - 3 * 125 = 125 cents instead of 375.
TEST_F(RecordIdTest, idSpellings_bracesAndCapitalsNameTheSameRecord)
{
    const std::string target = playTarget("1001");
    const auto first = sendWithId(office, target, kId);
    const auto upper = sendWithId(office, target, "7D444840-9DC0-11D1-B245-5FFDCE74FAD2");
    const auto braced = sendWithId(office, target, std::string("{") + kId + "}");
    EXPECT_EQ(upper.body, first.body);
    EXPECT_EQ(braced.body, first.body);
    EXPECT_EQ(office.balanceOf("1001"), 375);
}

TEST_F(RecordIdTest, badRecordIds_refusedWith400AndNothingRecorded)
{
    const std::string target = playTarget("1001");
    // In turn: no UUID at all, one digit short, one character too many, no dashes, a letter that
    // is not hexadecimal, and two valid ids on one request. The last shows that the server refuses
    // several ids rather than picking one.
    const std::vector<std::vector<std::string>> bad{
        {"not-a-uuid"}, {"7d444840-9dc0-11d1-b245-5ffdce74fad"}, {"7d444840-9dc0-11d1-b245-5ffdce74fad2x"},
        {"7d4448409dc011d1b2455ffdce74fad2"}, {"7d444840-9dc0-11d1-b245-5ffdce74fag2"},
        {kId, idNumbered(1)}};
    const auto before = office.snapshot();
    const auto ledgerBefore = office.store().ledger().size();
    for (const auto& ids : bad) {
        const auto reply = sendWithIds(office, target, ids);
        EXPECT_EQ(reply.status, 400) << ids.front();
        EXPECT_EQ(readerValue(reply.body, "<status>"), "0") << ids.front();
        EXPECT_EQ(idempotentHeader(reply), "1") << ids.front();
    }
    EXPECT_EQ(office.snapshot(), before);
    EXPECT_EQ(office.store().ledger().size(), ledgerBefore);
}

TEST_F(RecordIdTest, idReusedForAnotherRequest_refusedWith409AndNothingRecorded)
{
    ASSERT_EQ(readerValue(sendWithId(office, playTarget("1001"), kId).body, "<status>"), "1");
    const auto before = office.snapshot();
    // The targets differ from the first play in the amount, in the card, and in the script with
    // its arguments. If the id alone chose the kept answer, the reader would be told that a record
    // which was never applied had succeeded.
    for (const auto& target : {playTarget("1001", "2.00"), playTarget("A&B 1+2=3"),
                               office.readerTarget("qel_eticketwin.php",
                                                   {{"bcode", "1001"}, {"device_id", "11"}, {"etickets", "5"}})}) {
        const auto reply = sendWithId(office, target, kId);
        EXPECT_EQ(reply.status, 409) << target;
        EXPECT_EQ(readerValue(reply.body, "<status>"), "0") << target;
    }
    // The snapshot was taken after the accepted play, so it holds that one debit and must gain
    // nothing from the three refusals.
    EXPECT_EQ(office.snapshot(), before);
}

TEST_F(RecordIdTest, repliesOutsideTheScripts_stillSayIdempotent)
{
    // A look-up carries no record id; its answer still tells the reader before its first record.
    const auto lookUp =
        office.rawGet(office.readerTarget("qel_getbalance.php", {{"bcode", "1001"}, {"device_id", "11"}}));
    EXPECT_EQ(lookUp.status, 200);
    EXPECT_EQ(idempotentHeader(lookUp), "1");
    // One target is an unknown script under the script path, the other lies outside that path
    // altogether.
    for (const char* target : {"/QEL/no_such_script.php", "/elsewhere"}) {
        const auto reply = sendWithId(office, target, kId);
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(idempotentHeader(reply), "1");
    }
    auto forged = office.proofHeaders(playTarget("1001"));
    // The genuine proof is erased first, because emplace alone would not replace it. The other
    // headers stay as they were made for this target, so the proof is what gets the request
    // refused.
    forged.erase(protocol::kProofHeader);
    forged.emplace(protocol::kProofHeader, std::string(64, '0'));
    forged.emplace(protocol::kRecordIdHeader, kId);
    const auto refused = office.rawGet(playTarget("1001"), forged);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(idempotentHeader(refused), "1");
    // The refused request kept nothing under the id: a valid one applies it.
    EXPECT_EQ(readerValue(sendWithId(office, playTarget("1001"), kId).body, "<status>"), "1");
    EXPECT_EQ(office.balanceOf("1001"), 375);
}

TEST(RecordIdStorage, storeUnavailable_keepsNoAnswerSoTheResendIsApplied)
{
    BackOffice office(Store::Options{50});
    const std::string target = office.readerTarget(
        "qel_eticketwin_confirmed.php", {{"bcode", "1001"}, {"device_id", "11"}, {"etickets", "25"}});
    // While this holds the database the record cannot be written and the answer is 503. That
    // answer must not be kept under the id, or the resend after release would get it back and the
    // win would be lost.
    Blocker other(office.dbPath());
    const auto busy = sendWithId(office, target, kId);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(idempotentHeader(busy), "1");
    other.release();

    const auto resent = sendWithId(office, target, kId);
    EXPECT_EQ(readerValue(resent.body, "<status>"), "1");
    EXPECT_EQ(sendWithId(office, target, kId).body, resent.body);
    // The card had 10 e-tickets and one win of 25 makes 35; applying the last send as well would
    // give 60.
    EXPECT_EQ(office.store().card("1001")->etickets, 35);
}

TEST(RecordIdStorage, answerThatCannotBeKept_leavesTheRecordUnappliedToo)
{
    // The id is written in the record's own transaction: when keeping it fails, the play
    // it belongs to must not stay behind either (else a resend would charge again).
    BackOffice office;
    auto other = otherConnection(office.dbPath());
    // The trigger makes every insert into record_ids fail and leaves the record's other statements
    // alone. In SQLite, RAISE(ABORT) undoes just the failing statement, so the play vanishes only
    // if the store rolls its transaction back; PostgreSQL lets a failed transaction do nothing but
    // roll back.
    other->exec(other->dialect() == Dialect::PostgreSQL
                    ? "CREATE FUNCTION no_ids() RETURNS trigger LANGUAGE plpgsql AS"
                      " $$ BEGIN RAISE EXCEPTION 'cannot keep'; END $$;"
                      " CREATE TRIGGER no_ids BEFORE INSERT ON record_ids FOR EACH ROW EXECUTE FUNCTION no_ids()"
                    : "CREATE TRIGGER no_ids BEFORE INSERT ON record_ids BEGIN SELECT RAISE(ABORT, 'cannot keep'); END;");
    other.reset();
    const auto before = office.snapshot();
    const auto ledgerBefore = office.store().ledger().size();
    const auto reply = sendWithId(office,
                                  office.readerTarget("qel_addtrans.php", {{"bcode", "1001"}, {"device_id", "11"},
                                                                           {"points", "1.25"}, {"quantity", "1"}}),
                                  kId);
    // Any status other than 200 will do; the reader learns of the failure from the 0 in the body.
    EXPECT_NE(reply.status, 200);
    EXPECT_EQ(readerValue(reply.body, "<status>"), "0");
    EXPECT_EQ(office.snapshot(), before);
    EXPECT_EQ(office.store().ledger().size(), ledgerBefore);
}

TEST(RecordIdConcurrency, simultaneousCopiesOfOneRecord_appliedOnceAndAllAnsweredAlike)
{
    BackOffice office;
    const std::string target = office.readerTarget(
        "qel_addtrans.php", {{"bcode", "1001"}, {"device_id", "11"}, {"points", "1.25"}, {"quantity", "1"}});
    constexpr int kCopies = 16;
    std::vector<HttpReply> replies(kCopies);
    std::vector<std::thread> threads;
    // The threads spin on this flag so that their sends overlap. Without it the first could be
    // answered before the last thread exists, and the test would cover plain repeats only.
    std::atomic<bool> go{false};
    for (int i = 0; i < kCopies; ++i)
        threads.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            // Each thread writes its own element of a vector sized beforehand, so no lock is
            // needed; the main thread reads them after the joins.
            replies[static_cast<std::size_t>(i)] = sendWithId(office, target, kId);
        });
    go = true;
    for (auto& thread : threads)
        thread.join();
    for (const auto& reply : replies) {
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, replies.front().body);
    }
    // Ties the shared body to 500 - 125 = 375 cents, so sixteen equal refusals could not pass.
    EXPECT_EQ(readerValue(replies.front().body, "<balance>"), "3.75");
    EXPECT_EQ(office.balanceOf("1001"), 375);
    // Counts over the whole ledger, so the data a BackOffice starts with must hold no play of its
    // own.
    int plays = 0;
    for (const auto& record : office.store().ledger())
        plays += record.kind == "play";
    EXPECT_EQ(plays, 1);
}

TEST(RecordIdConcurrency, manyRecordsEachSentTwiceAtOnce_eachAppliedOnce)
{
    BackOffice office;
    // Enough for all 120 sends at 125 cents, 15000 in total, so a record applied twice would show
    // in the balance and not be hidden by a refusal.
    office.store().addCard(Card{"MANY", 100000, 0, false, true});
    constexpr int kThreads = 8, kRecordsEach = 15;
    std::atomic<int> notAccepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Threads 4 and 5 both use 2 * 1000 + i, so i = 3 gives 2003 in each. kRecordsEach
            // must not exceed 1000, or the ids of neighbouring pairs would overlap.
            for (int i = 0; i < kRecordsEach; ++i) {
                // Two threads send each id: thread t and thread t^1 share their ids.
                const std::string id = idNumbered((t / 2) * 1000 + i);
                const auto reply = sendWithId(
                    office,
                    office.readerTarget("qel_addtrans.php",
                                        {{"bcode", "MANY"}, {"device_id", "11"}, {"points", "1.25"}, {"quantity", "1"}}),
                    id);
                if (readerValue(reply.body, "<status>") != "1")
                    ++notAccepted;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(notAccepted, 0);
    // Four pairs with 15 records each make 60 plays, which leaves 100000 - 7500 = 92500 cents.
    EXPECT_EQ(office.balanceOf("MANY"), 100000 - (kThreads / 2) * kRecordsEach * 125);
    EXPECT_TRUE(office.store().checkLedger().empty());
}

// ---- grouped commits ----------------------------------------------------------------------

TEST(GroupedCommit, recordsArrivingDuringACommit_shareTheNextOneAndAFailingOneFailsAlone)
{
    TempDir dir;
    Store store((dir.path() / "db").string(), Store::Options{30000});
    store.importSeed(parseSeedText(kSeed));
    // Brings the card to 1500 cents, more than the 625 that the five accepted plays cost, so none
    // is refused for lack of money.
    store.topUpCard("1001", 1000);
    auto playAnswer = [](const PlayOutcome& o) { return ScriptReply{200, o.accepted ? "ok" : "refused"}; };
    auto context = [](int n, const std::string& request) {
        return RequestContext{"127.0.0.1", "", idNumbered(n), request};
    };
    // An id already used for another request: its record fails inside the second group.
    store.recordPlay("1001", "11", 125, 1, context(99, "first use"), playAnswer);

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(store.path().c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without a write, so the store's next
    // commit has to wait until the ROLLBACK below.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Read after the set-up calls, so that only the commits made for the threads are counted.
    const auto commitsBefore = store.groupState().commits;

    std::vector<std::thread> threads;
    std::atomic<int> accepted{0}, conflicts{0};
    auto play = [&](int n, const std::string& request) {
        try {
            if (store.recordPlay("1001", "11", 125, 1, context(n, request), playAnswer).accepted)
                ++accepted;
        } catch (const RecordIdConflict&) {
            ++conflicts;
        }
    };
    // The first record starts a commit, which waits for the other connection's lock.
    threads.emplace_back(play, 0, "play 0");
    // Play 0 must be inside its commit before the others start; otherwise some could join its
    // group and the number of commits would vary.
    while (!store.groupState().committing)
        std::this_thread::yield();
    for (int n = 1; n <= 3; ++n)
        threads.emplace_back(play, n, "play " + std::to_string(n));
    // Id 99 now comes with a different request text, so this call must throw RecordIdConflict in
    // its own thread while plays 1 to 3, waiting beside it, are still committed.
    threads.emplace_back(play, 99, "another request");
    // The lock is let go only once all four are queued. Released sooner, they could be spread over
    // more than one commit.
    while (store.groupState().waiting < 4)
        std::this_thread::yield();
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    for (auto& thread : threads)
        thread.join();

    // One commit for play 0 and one shared by the four that waited.
    EXPECT_EQ(store.groupState().commits, commitsBefore + 2);
    EXPECT_EQ(accepted, 4);
    EXPECT_EQ(conflicts, 1);
    // Five debits, the first use of id 99 and the four accepted in threads, leave 1500 - 625 = 875
    // cents.
    EXPECT_EQ(store.card("1001")->balanceCents, 1500 - 5 * 125);
    EXPECT_TRUE(store.checkLedger().empty());
}

}  // namespace
}  // namespace pellindrow::bo::test
