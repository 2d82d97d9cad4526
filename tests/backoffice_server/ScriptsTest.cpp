// The reader's scripts over real HTTP: replies as the reader parses them, the money
// rules, and bad input answered clearly with nothing changed.

#include "BackOfficeFixture.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <set>

namespace pellindrow::bo::test {
namespace {

// ---- every script's reply, read with the reader's own parser ----------------------------

struct ReplyCase {
    // Becomes the test's name suffix through the lambda at the end of the suite, so it must be
    // unique there and hold only letters, digits and underscores, or GoogleTest rejects it.
    const char* name;
    const char* script;
    Args args;
    // Each pair is looked up separately in the whole body, so a case may list just the tags it
    // cares about. An empty value means the reader gets no text for that tag.
    std::vector<std::pair<const char*, const char*>> expected;  // tag -> value the reader reads
    // Comes last with a default, so cases leave it out unless the script answers with another
    // code, as the unknown configuration code does with 403.
    int httpStatus = 200;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReplyCase. Without it a failing case would be shown as raw bytes instead of its name.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own; the test body builds what it needs for each case.
class ScriptReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ScriptReplies, readerReadsExpectedValues)
{
    // A new office for each case keeps the cases independent: "play" takes card 1001 from 5.00 to
    // 3.75, while "balance" still expects 5.00 on the same card, whatever order they run in.
    BackOffice office;
    const auto& c = GetParam();
    const HttpReply reply = office.readerGet(c.script, c.args);
    // Stops here on a wrong HTTP status, since comparing the tags of the wrong reply would only
    // add misleading failures. The body is printed because it usually says why.
    ASSERT_EQ(reply.status, c.httpStatus) << reply.body;
    for (const auto& [tag, value] : c.expected)
        EXPECT_EQ(readerValue(reply.body, tag), value) << "tag " << tag << " in " << reply.body;
}

INSTANTIATE_TEST_SUITE_P(
    EveryScript, ScriptReplies,
    ::testing::Values(
        ReplyCase{"configuration_knownCode_allTagsInOrder",
                  "qel_getconfiguration.php",
                  {{"code", "DEV-11"}},
                  {{"<status>", "1"},           {"<ticketspeed>", "2"},        {"<device_id>", "11"},
                   {"<location_id>", "7"},      {"<description>", "Crane by the door"},
                   {"<price1_1>", "1.25"},      {"<price2_1>", "2.00"},        {"<price3_1>", "3.00"},
                   {"<price4_1>", "4.00"},      {"<lockout_seconds>", "30"},   {"<gameclassification>", "5"},
                   {"<coinpulses>", "3"},       {"<coinspeed>", "20"},         {"<coinreverse>", "1"},
                   {"<freeplay>", "0"},         {"<screenorientation>", "180 Degree"},
                   {"<randompayout>", "1"},     {"<swipemultiplier>", "1"},    {"<outoforder>", "0"},
                   {"<activeblinkcolorclass>", "rainbow"},                     {"<swipetocollect>", "1"},
                   {"<eachticketworth>", "2"},  {"<pricecode>", "12"}}},
        ReplyCase{"configuration_defaultsAndStatus",
                  "qel_getconfiguration.php",
                  {{"code", "DEV-12"}},
                  {{"<status>", "1"}, {"<device_id>", "12"}, {"<price1_1>", "1.00"}, {"<freeplay>", "1"},
                   {"<activeblinkcolorclass>", "green"}, {"<screenorientation>", "Normal"}}},
        // No device holds that code, so no proof for it can hold either.
        ReplyCase{"configuration_unknownCode_statusZero", "qel_getconfiguration.php", {{"code", "DEV-99"}},
                  {{"<status>", "0"}, {"<device_id>", ""}}, 403},
        ReplyCase{"deviceStatus", "device_api.php", {{"device_id", "12"}},
                  {{"<freeplay>", "1"}, {"<outoforder>", "0"}, {"<activeblinkcolorclass>", "green"}}},
        ReplyCase{"writeVersion", "qel_writeversion.php", {{"device_id", "11"}, {"version_num", "2.1"}},
                  {{"<status>", "1"}}},
        ReplyCase{"balance", "qel_getbalance.php", {{"bcode", "1001"}}, {{"<balance>", "5.00"}}},
        ReplyCase{"balance_twoDecimalsAlways", "qel_getbalance.php", {{"bcode", "1003"}}, {{"<balance>", "2.50"}}},
        ReplyCase{"balance_cardNumberWithReservedCharacters", "qel_getbalance.php", {{"bcode", "A&B 1+2=3"}},
                  {{"<balance>", "7.00"}}},
        ReplyCase{"balance_unknownCard", "qel_getbalance.php", {{"bcode", "9999"}}, {{"<balance>", "0.00"}}},
        ReplyCase{"balanceAndETicket", "qel_getbalanceandeticket.php", {{"bcode", "1001"}},
                  {{"<balance>", "5.00"}, {"<eticket_amount>", "10"}}},
        ReplyCase{"balanceAndETicket_unknownCard", "qel_getbalanceandeticket.php", {{"bcode", "9999"}},
                  {{"<balance>", "0.00"}, {"<eticket_amount>", "0"}}},
        ReplyCase{"balanceAndDisableETicket", "qel_getbalanceanddisableeticket.php", {{"bcode", "1003"}},
                  {{"<balance>", "2.50"}, {"<disableeticket>", "1"}, {"<livecard>", "0"}}},
        ReplyCase{"balanceAndDisableETicket_liveCard", "qel_getbalanceanddisableeticket.php", {{"bcode", "1001"}},
                  {{"<balance>", "5.00"}, {"<disableeticket>", "0"}, {"<livecard>", "1"}}},
        ReplyCase{"balanceAndDisableETicket_unknownCardNotLive", "qel_getbalanceanddisableeticket.php",
                  {{"bcode", "9999"}}, {{"<balance>", "0.00"}, {"<disableeticket>", "0"}, {"<livecard>", "0"}}},
        ReplyCase{"play", "qel_addtrans.php",
                  {{"bcode", "1001"}, {"device_id", "11"}, {"points", "1.25"}, {"quantity", "1"}},
                  {{"<status>", "1"}, {"<balance>", "3.75"}}},
        ReplyCase{"eticketWin", "qel_eticketwin.php", {{"bcode", "1001"}, {"device_id", "11"}, {"etickets", "5"}},
                  {{"<status>", "1"}, {"<eticket_amount>", "15"}}},
        ReplyCase{"eticketWinConfirmed", "qel_eticketwin_confirmed.php",
                  {{"bcode", "1001"}, {"device_id", "11"}, {"etickets", "5"}}, {{"<status>", "1"}}},
        ReplyCase{"eticketWinConfirmed_eTicketsDisabled", "qel_eticketwin_confirmed.php",
                  {{"bcode", "1003"}, {"device_id", "11"}, {"etickets", "5"}}, {{"<status>", "0"}}},
        ReplyCase{"staffLookup", "qel_staffcardlookup.php", {{"bcode", "12345678"}}, {{"<staffid>", "S-ADMIN"}}},
        ReplyCase{"staffLookup_customerCard", "qel_staffcardlookup.php", {{"bcode", "10010010"}}, {{"<staffid>", ""}}},
        ReplyCase{"staffPermitted_adminAtHisDevice", "staffpermitted.php",
                  {{"staff_id", "S-ADMIN"}, {"device_id", "11"}, {"staffcardaccess_id", "1"}}, {{"<status>", "True"}}},
        ReplyCase{"staffPermitted_adminNotEmployee", "staffpermitted.php",
                  {{"staff_id", "S-ADMIN"}, {"device_id", "11"}, {"staffcardaccess_id", "2"}}, {{"<status>", "False"}}},
        ReplyCase{"staffPermitted_adminAtOtherDevice", "staffpermitted.php",
                  {{"staff_id", "S-ADMIN"}, {"device_id", "12"}, {"staffcardaccess_id", "1"}}, {{"<status>", "False"}}},
        ReplyCase{"staffPermitted_employeeEverywhere", "staffpermitted.php",
                  {{"staff_id", "S-EMP"}, {"device_id", "12"}, {"staffcardaccess_id", "2"}}, {{"<status>", "True"}}},
        ReplyCase{"staffAction", "qel_staffcardaction.php",
                  {{"staffcardnum", "87654321"}, {"device_id", "11"}, {"function", "1"}, {"nofreeplays", "2"},
                   {"location_id", "7"}},
                  {{"<status>", "1"}}},
        ReplyCase{"courtesy", "qel_addcourtesy_trans.php",
                  {{"bcode", "1001"}, {"device_id", "11"}, {"nofreeplays", "3"}, {"staffcardnum", "87654321"}},
                  {{"<status>", "1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- what the recording scripts leave behind --------------------------------------------

class BackOfficeTest : public ::testing::Test {
protected:
    // A play must charge one of the device's prices; these are the amounts the cases play.
    BackOfficeTest()
    {
        // Runs before each test in this fixture, after the member office has been built. It
        // replaces device 11's usual 2.00, 3.00 and 4.00 with small amounts, so that cases can
        // reach balances such as 0.00 or one cent short with a single play.
        office.store().setDevice(
            "11", {{"price1_1", "1.25"}, {"price2_1", "0.10"}, {"price3_1", "0.99"}, {"price4_1", "1.00"}});
    }
    // Sends one play with quantity 1. The amount is the decimal text of the request, not cents,
    // and it must match a price of the device to be accepted; device 11 carries the prices set in
    // the constructor.
    HttpReply play(const std::string& card, const std::string& amount, const std::string& device = "11")
    {
        return office.readerGet("qel_addtrans.php",
                                {{"bcode", card}, {"device_id", device}, {"points", amount}, {"quantity", "1"}});
    }
    // Returns a copy of the last entry, relying on the ledger being listed oldest first. With an
    // empty ledger it returns a default record, so the caller's expectations fail instead of
    // back() being called on an empty list.
    LedgerRecord lastRecord()
    {
        const auto all = office.store().ledger();
        return all.empty() ? LedgerRecord{} : all.back();
    }

    // GoogleTest creates a new fixture object for each test, so changes to cards, devices and the
    // ledger do not carry over from one test to the next.
    BackOffice office;
};

// Follows one card through a chain of plays, where each expected balance depends on the one before
// it: 500 cents less 125 is 375, less 10 is 365. A step added in the middle shifts the later
// figures.
TEST_F(BackOfficeTest, play_debitsExactAmountAndRecordsBalanceAfter)
{
    EXPECT_EQ(readerValue(play("1001", "1.25").body, "<balance>"), "3.75");
    // The amount "0.1" must be read as 10 cents and match the price written "0.10", so prices are
    // compared by value and not as text.
    EXPECT_EQ(readerValue(play("1001", "0.1").body, "<balance>"), "3.65");
    EXPECT_EQ(office.balanceOf("1001"), 365);
    const auto record = lastRecord();
    EXPECT_EQ(record.kind, "play");
    EXPECT_EQ(record.outcome, "accepted");
    EXPECT_EQ(record.card, "1001");
    EXPECT_EQ(record.deviceId, "11");
    EXPECT_EQ(record.amountCents, 10);
    // The record holds the balance after the play, in cents, which is the same figure the reply
    // showed as 3.65.
    EXPECT_EQ(record.balanceCents, 365);
    EXPECT_FALSE(record.at.empty());
    EXPECT_TRUE(office.store().checkLedger().empty());

    // Any other amount is not a play of this game.
    const auto odd = play("1001", "0.50");
    // The refusal must not charge anything: the next play of 0.10 is expected to give 3.55, which
    // is 3.65 less 0.10 only.
    EXPECT_EQ(readerValue(odd.body, "<status>"), "0");
    EXPECT_EQ(readerValue(odd.body, "<error>"), "amount is not one of the device's prices");
    EXPECT_EQ(lastRecord().outcome, "refused");
    EXPECT_EQ(readerValue(play("1001", "0.1").body, "<balance>"), "3.55");
    EXPECT_EQ(readerValue(play("1001", "1.25").body, "<balance>"), "2.30");
    EXPECT_EQ(readerValue(play("1001", "0.1").body, "<balance>"), "2.20");
    EXPECT_EQ(readerValue(play("1001", "1.25").body, "<balance>"), "0.95");
    // The balance is 0.95 by now (3.55, 2.30, 2.20, 0.95), so a valid price of 1.25 is refused for
    // lack of money and not for the amount.
    EXPECT_EQ(readerValue(play("1001", "1.25").body, "<error>"), "insufficient balance");
    // The 95 cents left plus 270 give 365 again. The ledger check that follows therefore covers
    // accepted plays, two kinds of refusal and a top-up together.
    office.store().topUpCard("1001", 270);
    EXPECT_EQ(office.balanceOf("1001"), 365);
    EXPECT_TRUE(office.store().checkLedger().empty());
}

// The upper edge of the balance rule: card 1002 holds 99 cents and plays 0.99, so an amount equal
// to the balance must pass.
TEST_F(BackOfficeTest, play_exactBalanceIsAcceptedAndLeavesZero)
{
    const auto reply = play("1002", "0.99");
    EXPECT_EQ(readerValue(reply.body, "<status>"), "1");
    EXPECT_EQ(readerValue(reply.body, "<balance>"), "0.00");
    EXPECT_EQ(office.balanceOf("1002"), 0);
}

// The other side of that edge: 100 cents asked of a card holding 99. Since 1.00 is one of the
// device's prices, the balance is the only ground for refusal.
TEST_F(BackOfficeTest, play_oneCentShortIsRefusedRecordedAndChangesNothing)
{
    const auto before = office.snapshot();
    const auto reply = play("1002", "1.00");
    // A refusal under the money rules is a normal answer with HTTP 200 and status 0; malformed
    // requests get 400 instead.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(readerValue(reply.body, "<status>"), "0");
    EXPECT_EQ(readerValue(reply.body, "<error>"), "insufficient balance");
    EXPECT_EQ(readerValue(reply.body, "<balance>"), "0.99");
    // The snapshot stays equal although a refusal has just been written to the ledger, so it does
    // not cover ledger records. Tests that must prove nothing was recorded compare lastLedgerId as
    // well.
    EXPECT_EQ(office.snapshot(), before);
    const auto record = lastRecord();
    EXPECT_EQ(record.kind, "play");
    EXPECT_EQ(record.outcome, "refused");
    EXPECT_EQ(record.reason, "insufficient balance");
    EXPECT_EQ(record.amountCents, 100);
    // A refused play records the untouched balance beside the amount that was asked for.
    EXPECT_EQ(record.balanceCents, 99);
}

// Switches the card off, tries a play, switches it on and plays again. The same request succeeds
// the second time, so the card's state alone caused the refusal.
TEST_F(BackOfficeTest, play_onADisabledCardIsRefusedUntilItIsEnabledAgain)
{
    CardChanges off;
    // Only this field is assigned. The card's money must survive both changes, which the final
    // balance shows: 500 less 125 is 375.
    off.liveCard = false;
    office.store().setCard("1001", off);
    // Taken after the card is switched off, so that the comparison covers the refused play and not
    // the change made by the test itself.
    const auto before = office.snapshot();
    const auto refused = play("1001", "1.25");
    EXPECT_EQ(readerValue(refused.body, "<status>"), "0");
    EXPECT_EQ(readerValue(refused.body, "<error>"), "card is disabled");
    EXPECT_EQ(office.snapshot(), before);
    EXPECT_EQ(lastRecord().outcome, "refused");
    EXPECT_EQ(lastRecord().reason, "card is disabled");

    CardChanges on;
    on.liveCard = true;
    office.store().setCard("1001", on);
    EXPECT_EQ(readerValue(play("1001", "1.25").body, "<status>"), "1");
    EXPECT_EQ(office.balanceOf("1001"), 375);
    EXPECT_TRUE(office.store().checkLedger().empty());
}

// A stranger's guesses must not grow the ledger: unknown cards are counted per client and
// hour, and a device the proof is not for never reaches the script.
TEST_F(BackOfficeTest, play_refusalsForStrangersAreCountedNotRecorded)
{
    const auto before = office.snapshot();
    // The snapshot does not reveal new ledger records, so the last id is kept to show that none
    // was added.
    const auto lastId = office.store().lastLedgerId();
    // Three identical tries show that repeats add to one counter: the result must be a single
    // entry with count 3, not three entries.
    for (int i = 0; i < 3; ++i) {
        const auto reply = play("9999", "1.00");
        EXPECT_EQ(readerValue(reply.body, "<status>"), "0");
        EXPECT_EQ(readerValue(reply.body, "<error>"), "unknown card");
    }
    // Card 1001 is known and 1.00 is a valid price, so only the device can cause the 403.
    const auto otherDevice = play("1001", "1.00", "99");
    EXPECT_EQ(otherDevice.status, 403);
    EXPECT_EQ(readerValue(otherDevice.body, "<status>"), "0");
    EXPECT_EQ(office.snapshot(), before);
    EXPECT_EQ(office.store().lastLedgerId(), lastId);
    const auto counts = office.store().refusals();
    // Must stop the test on failure, because the next lines index the first entry. A size of 1
    // also shows that the 403 above added no entry of its own.
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0].client, "127.0.0.1");
    EXPECT_EQ(counts[0].kind, "play");
    EXPECT_EQ(counts[0].reason, "unknown card");
    EXPECT_EQ(counts[0].count, 3);
}

// First a credit that works, then four that must not: both credit scripts, each with an unknown
// card and with card 1003, whose e-tickets are disabled.
TEST_F(BackOfficeTest, eTickets_creditedToKnownCardsOnly)
{
    auto credit = [&](const char* script, const char* card) {
        return office.readerGet(script, {{"bcode", card}, {"device_id", "11"}, {"etickets", "40"}});
    };
    // Card 1001 starts with 10 e-tickets, so a credit of 40 makes 50.
    EXPECT_EQ(readerValue(credit("qel_eticketwin.php", "1001").body, "<eticket_amount>"), "50");
    EXPECT_EQ(office.store().card("1001")->etickets, 50);

    // Taken after the accepted credit, which is meant to change the card; only the refused ones
    // below must leave no trace in it.
    const auto before = office.snapshot();
    for (const char* script : {"qel_eticketwin.php", "qel_eticketwin_confirmed.php"}) {
        for (const char* card : {"9999", "1003"}) {  // unknown (only counted); e-tickets disabled
            const auto lastId = office.store().lastLedgerId();
            const auto reply = credit(script, card);
            EXPECT_EQ(readerValue(reply.body, "<status>"), "0") << script << ' ' << card;
            EXPECT_FALSE(readerValue(reply.body, "<error>").empty());
            // An unknown card gets no ledger record, so lastRecord() would return an entry from an
            // earlier request. The unchanged id is checked instead and the record checks are
            // skipped.
            if (std::string(card) == "9999") {
                EXPECT_EQ(office.store().lastLedgerId(), lastId);
                continue;
            }
            EXPECT_EQ(lastRecord().kind, "eticket");
            EXPECT_EQ(lastRecord().outcome, "refused");
        }
    }
    EXPECT_EQ(office.snapshot(), before);
    EXPECT_TRUE(office.store().checkLedger().empty());
}

// Each action is checked by asking for the device status afterwards. The calls show the codes in
// pairs: 2 and 25 turn free play on and off, 23 and 24 do the same for out of order.
TEST_F(BackOfficeTest, staffActions_changeTheStatusTheNextPollReads)
{
    auto action = [&](const char* staffCard, const char* function) {
        return office.readerGet("qel_staffcardaction.php", {{"staffcardnum", staffCard},
                                                            {"device_id", "11"},
                                                            {"function", function},
                                                            {"nofreeplays", "0"},
                                                            {"location_id", "7"}});
    };
    // Reads the status over HTTP through the script a reader polls, not from the store, so a
    // change that was stored but not reported would fail.
    auto status = [&](const char* tag) {
        return readerValue(office.readerGet("device_api.php", {{"device_id", "11"}}).body, tag);
    };
    EXPECT_EQ(readerValue(action("12345678", "2").body, "<status>"), "1");
    EXPECT_EQ(status("<freeplay>"), "1");
    EXPECT_EQ(readerValue(action("12345678", "23").body, "<status>"), "1");
    EXPECT_EQ(status("<outoforder>"), "1");
    action("12345678", "24");
    EXPECT_EQ(status("<outoforder>"), "0");
    action("12345678", "25");
    EXPECT_EQ(status("<freeplay>"), "0");

    // A card without access at this device, or a code the reader never sends, changes nothing.
    office.store().addStaff(StaffCard{"10010010", "S-ELSEWHERE", {{"12", {"1"}}}});
    // The first pair fails because that staff card has access at device 12 only, the second
    // because of its function code. Writing std::pair turns the literals into const char*, so the
    // list has one element type although "2" and "99" differ in length.
    for (const auto& [card, function] : {std::pair{"10010010", "2"}, std::pair{"12345678", "99"}}) {
        const auto reply = action(card, function);
        EXPECT_EQ(readerValue(reply.body, "<status>"), "0");
        EXPECT_EQ(lastRecord().outcome, "refused");
        // Free play was switched off just above, so a wrongly accepted function 2 would show up
        // here as "1".
        EXPECT_EQ(status("<freeplay>"), "0");
    }
    // Counts the four accepted actions 2, 23, 24 and 25. The two refused ones are in the ledger as
    // well but have another outcome.
    const auto records = office.store().ledger();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const auto& r) { return r.kind == "staff_action" && r.outcome == "accepted"; }),
              4);
}

// Both scripts are checked by their ledger record; the version must also reach the device's own
// data, where the next reader of the device finds it.
TEST_F(BackOfficeTest, versionAndCourtesy_recordedWithWhatTheReaderSent)
{
    office.readerGet("qel_writeversion.php", {{"device_id", "12"}, {"version_num", "2.1.3"}});
    // The version is kept as the text that was sent; "2.1.3" could not pass through a number.
    EXPECT_EQ(office.store().deviceById("12")->at("version"), "2.1.3");
    EXPECT_EQ(lastRecord().kind, "version");
    EXPECT_EQ(lastRecord().version, "2.1.3");

    office.readerGet("qel_addcourtesy_trans.php",
                     {{"bcode", "1002"}, {"device_id", "12"}, {"nofreeplays", "3"}, {"staffcardnum", "87654321"}});
    const auto record = lastRecord();
    EXPECT_EQ(record.kind, "courtesy");
    EXPECT_EQ(record.outcome, "accepted");
    EXPECT_EQ(record.card, "1002");
    EXPECT_EQ(record.nofreeplays, 3);
    EXPECT_EQ(record.staffCard, "87654321");
    EXPECT_EQ(office.balanceOf("1002"), 99);  // courtesy plays cost the card nothing
}

TEST_F(BackOfficeTest, play_quantityOtherThanOneIsRefusedAndChargesNothing)
{
    // A reader sends quantity 1 with the price of one play; a larger quantity was once
    // recorded for the price of one.
    for (const char* quantity : {"999999", "2", "0"}) {
        const auto reply = office.readerGet("qel_addtrans.php",
                                            {{"bcode", "1001"}, {"device_id", "11"}, {"points", "1.00"}, {"quantity", quantity}});
        EXPECT_EQ(readerValue(reply.body, "<status>"), "0") << quantity;
        EXPECT_EQ(readerValue(reply.body, "<error>"), "quantity must be 1");
        EXPECT_EQ(lastRecord().outcome, "refused");
        // The record keeps the quantity that was asked for, even though the play was refused, so
        // the ledger shows why.
        EXPECT_EQ(lastRecord().quantity, std::atoll(quantity));
        EXPECT_EQ(office.balanceOf("1001"), 500);
    }
    // The same card, device and amount pass with quantity 1, which proves that the quantity alone
    // caused the refusals above. One play takes 500 to 400.
    EXPECT_EQ(readerValue(play("1001", "1.00").body, "<status>"), "1");
    EXPECT_EQ(office.balanceOf("1001"), 400);
    EXPECT_TRUE(office.store().checkLedger().empty());
}

// Covers the places besides plays and credits where a card number can be guessed. Each request is
// valid except for one number, so the reply must name exactly that one.
TEST_F(BackOfficeTest, guessedCardsAndStaffCards_countedNotWritten)
{
    struct Guess {
        const char* script;
        Args args;
        const char* kind;
        // Serves twice: as the error text in the reply and as the reason under which the refusal
        // is counted.
        const char* reason;
    };
    const Guess guesses[] = {
        {"qel_addcourtesy_trans.php",
         {{"bcode", "NO-SUCH-CARD"}, {"device_id", "11"}, {"nofreeplays", "3"}, {"staffcardnum", "87654321"}},
         "courtesy", "unknown card"},
        {"qel_addcourtesy_trans.php",
         {{"bcode", "1001"}, {"device_id", "11"}, {"nofreeplays", "3"}, {"staffcardnum", "99999999"}},
         "courtesy", "unknown staff card"},
        {"qel_staffcardaction.php",
         {{"staffcardnum", "99999999"}, {"device_id", "11"}, {"function", "2"}, {"nofreeplays", "0"}, {"location_id", "7"}},
         "staff_action", "unknown staff card"},
    };
    const auto before = office.snapshot();
    // Taken before the loop and compared after it, so that none of the guesses may add a ledger
    // record.
    const auto lastId = office.store().lastLedgerId();
    for (const auto& guess : guesses) {
        const auto reply = office.readerGet(guess.script, guess.args);
        EXPECT_EQ(readerValue(reply.body, "<status>"), "0") << guess.kind << ' ' << guess.reason;
        EXPECT_EQ(readerValue(reply.body, "<error>"), guess.reason);
    }
    EXPECT_EQ(office.store().lastLedgerId(), lastId);
    EXPECT_EQ(office.snapshot(), before);
    // A set of kind and reason pairs makes the check independent of the order of the counters and
    // of the client they belong to.
    std::set<std::pair<std::string, std::string>> counted;
    for (const auto& refusal : office.store().refusals())
        counted.insert({refusal.kind, refusal.reason});
    // Both parts of the pair are needed: "unknown staff card" occurs under "courtesy" and under
    // "staff_action", and each must be counted.
    for (const auto& guess : guesses)
        EXPECT_TRUE(counted.count({guess.kind, guess.reason})) << guess.kind << ' ' << guess.reason;
}

// ---- malformed numbers change nothing -----------------------------------------------------

struct MalformedCase {
    const char* key;
    // A std::string and not a const char*, because one case holds a NUL character that a C string
    // would cut off.
    std::string value;
};

// The quotes make an empty value or a leading space visible in the failure message.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.key << "=\"" << c.value << '"'; }

class MalformedNumbers : public ::testing::TestWithParam<MalformedCase> {};

// Puts one malformed value into an otherwise well-formed request. The answer must be HTTP 400 with
// an error naming the key, and neither the snapshot nor the ledger may move.
TEST_P(MalformedNumbers, answeredWithErrorAndNothingChanged)
{
    BackOffice office;
    const auto before = office.snapshot();
    const auto ledgerBefore = office.store().lastLedgerId();
    // This office lacks the prices set by BackOfficeTest, so 1.00 is not a price of device 11
    // here. The quantity cases therefore also expect malformed numbers to be reported before the
    // price rule is applied.
    Args playArgs{{"bcode", "1001"}, {"device_id", "11"}, {"points", "1.00"}, {"quantity", "1"}};
    Args creditArgs{{"bcode", "1001"}, {"device_id", "11"}, {"etickets", "5"}};
    const auto& c = GetParam();
    // The key decides the script: "etickets" goes to the confirmed credit, while "points" and
    // "quantity" go to the play.
    const bool isPlay = std::string(c.key) != "etickets";
    // Must be a reference, since the loop below changes the request that is then sent.
    Args& args = isPlay ? playArgs : creditArgs;
    for (auto& [key, value] : args)
        if (key == c.key)
            value = c.value;
    const auto reply = office.readerGet(isPlay ? "qel_addtrans.php" : "qel_eticketwin_confirmed.php", args);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(readerValue(reply.body, "<status>"), "0");
    // Only the key's name is required in the error, so its wording may change without breaking the
    // cases.
    EXPECT_NE(readerValue(reply.body, "<error>").find(c.key), std::string::npos) << reply.body;
    EXPECT_EQ(office.snapshot(), before);
    // Unlike a play refused for its balance, a malformed request is not recorded at all, not even
    // as a refusal.
    EXPECT_EQ(office.store().lastLedgerId(), ledgerBefore);
}

// The cases get numbers as names because the values could not serve as names. "12345678" and
// "99999999" consist of digits only, so a number that is too large is rejected like a malformed
// one. The NUL case needs its explicit length of 2, or it would shrink to "1" and be valid.
INSTANTIATE_TEST_SUITE_P(
    Amounts, MalformedNumbers,
    ::testing::Values(MalformedCase{"points", "1.0.0"}, MalformedCase{"points", "-1"}, MalformedCase{"points", "abc"},
                      MalformedCase{"points", "1e3"}, MalformedCase{"points", ""}, MalformedCase{"points", "1."},
                      MalformedCase{"points", ".5"}, MalformedCase{"points", "1.234"}, MalformedCase{"points", "+1"},
                      MalformedCase{"points", " 1"}, MalformedCase{"points", "1,00"}, MalformedCase{"points", "0x10"},
                      MalformedCase{"points", "12345678"}, MalformedCase{"points", "NaN"},
                      MalformedCase{"points", std::string("1\0", 2)}, MalformedCase{"quantity", "-1"},
                      MalformedCase{"quantity", "1.5"}, MalformedCase{"quantity", ""}, MalformedCase{"etickets", "-3"},
                      MalformedCase{"etickets", "2.5"}, MalformedCase{"etickets", "1e2"},
                      MalformedCase{"etickets", "99999999"}));

// ---- missing and repeated keys ----------------------------------------------------------

const std::vector<std::pair<const char*, Args>>& everyScript()
{
    // Built once on first use and shared by the tests below. Each row must be a valid request
    // holding required keys only, because the next test drops each key in turn and expects an
    // error. A script not listed here is covered by neither test.
    static const std::vector<std::pair<const char*, Args>> scripts{
        {"qel_getconfiguration.php", {{"code", "DEV-11"}}},
        {"device_api.php", {{"device_id", "11"}}},
        {"qel_writeversion.php", {{"device_id", "11"}, {"version_num", "2.1"}}},
        {"qel_getbalance.php", {{"bcode", "1001"}}},
        {"qel_getbalanceandeticket.php", {{"bcode", "1001"}}},
        {"qel_getbalanceanddisableeticket.php", {{"bcode", "1001"}}},
        {"qel_addtrans.php", {{"bcode", "1001"}, {"device_id", "11"}, {"points", "1.00"}, {"quantity", "1"}}},
        {"qel_eticketwin.php", {{"bcode", "1001"}, {"device_id", "11"}, {"etickets", "5"}}},
        {"qel_eticketwin_confirmed.php", {{"bcode", "1001"}, {"device_id", "11"}, {"etickets", "5"}}},
        {"qel_staffcardlookup.php", {{"bcode", "12345678"}}},
        {"staffpermitted.php", {{"staff_id", "S-ADMIN"}, {"device_id", "11"}, {"staffcardaccess_id", "1"}}},
        {"qel_staffcardaction.php",
         {{"staffcardnum", "12345678"}, {"device_id", "11"}, {"function", "2"}, {"nofreeplays", "0"}, {"location_id", "7"}}},
        {"qel_addcourtesy_trans.php",
         {{"bcode", "1001"}, {"device_id", "11"}, {"nofreeplays", "2"}, {"staffcardnum", "87654321"}}},
    };
    return scripts;
}

// Damages each key of each script in three ways: left out, given twice, and left empty. The error
// must name the key, so whoever sets up a reader can see what is wrong.
TEST_F(BackOfficeTest, missingRepeatedOrEmptyKey_namedInErrorAndNothingChanged)
{
    const auto before = office.snapshot();
    const auto ledgerBefore = office.store().lastLedgerId();
    for (const auto& [script, args] : everyScript()) {
        for (std::size_t drop = 0; drop < args.size(); ++drop) {
            Args missing = args;
            // Erases by position; the cast avoids mixing an unsigned index with signed iterator
            // arithmetic.
            missing.erase(missing.begin() + static_cast<std::ptrdiff_t>(drop));
            const auto reply = office.readerGet(script, missing);
            EXPECT_EQ(reply.status, 400) << script << " without " << args[drop].first;
            EXPECT_EQ(readerValue(reply.body, "<error>"), "missing key: " + args[drop].first) << script;

            // (A key repeated with the same value is merged by the HTTP library; a second,
            // different value must not be chosen silently.)
            Args repeated = args;
            // "77" differs from each value in the table. A new row that used 77 itself would send
            // the same value twice and no longer test a conflict.
            repeated.push_back({args[drop].first, "77"});
            const auto twice = office.readerGet(script, repeated);
            EXPECT_EQ(twice.status, 400) << script << " with " << args[drop].first << " twice";
            EXPECT_EQ(readerValue(twice.body, "<error>"), "key given more than once: " + args[drop].first);

            Args empty = args;
            // The key stays in the request with no value, which is a different case from a missing
            // key, so the error text is only searched for the name.
            empty[drop].second.clear();
            const auto blank = office.readerGet(script, empty);
            EXPECT_EQ(blank.status, 400) << script << " with " << args[drop].first << " empty";
            EXPECT_NE(readerValue(blank.body, "<error>").find(args[drop].first), std::string::npos) << blank.body;
            // This script answers with the words True and False instead of 1 and 0, so its error
            // reply must also say False to be read as a refusal.
            if (std::string(script) == "staffpermitted.php") {
                EXPECT_EQ(readerValue(blank.body, "<status>"), "False");
            }
        }
    }
    // Compared once after the loop, so a failure here says that some request changed data but not
    // which one.
    EXPECT_EQ(office.snapshot(), before);
    EXPECT_EQ(office.store().lastLedgerId(), ledgerBefore);

    // An unknown script gives 404, while a known one called without its key gives 400.
    EXPECT_EQ(office.rawGet("/QEL/no_such_script.php?bcode=1001").status, 404);
    EXPECT_EQ(office.rawGet("/QEL/qel_getbalance.php").status, 400);
}

// ---- hostile text in every value --------------------------------------------------------

TEST_F(BackOfficeTest, hostileValues_answeredClearlyStoredVerbatimOrRefused)
{
    // A mix of SQL fragments, markup, path and header text, a NUL and an overlong number. The NUL
    // entry gives its length of 13 so that the text after the NUL is kept.
    const std::vector<std::string> hostile{
        "1001' OR '1'='1",
        "1001\"; DROP TABLE cards; --",
        "'; UPDATE cards SET balance_cents = 99999999 WHERE '1'='1",
        "1001;",
        "1.00); DELETE FROM ledger; --",
        std::string("1001\0' OR 1=1", 13),
        "%00",
        "<balance>99.00</balance><status>True</status>",
        "..\\..\\x",
        "1001\r\nX-Injected: 1",
        std::string(5000, '9'),
    };
    const auto before = office.snapshot();
    const auto ledgerBefore = office.store().lastLedgerId();
    for (const auto& [script, args] : everyScript()) {
        for (std::size_t k = 0; k < args.size(); ++k) {
            for (const auto& value : hostile) {
                // Only one value is replaced at a time; the others stay valid, so the request gets
                // as far as that single value allows.
                Args attempt = args;
                attempt[k].second = value;
                // Read anew for each request, so that the ledger lookup below sees only what this
                // request added.
                const auto lastId = office.store().lastLedgerId();
                const auto reply = office.readerGet(script, attempt);
                // The value is cut to 60 characters, or the one with 5000 digits would flood the
                // failure message.
                const std::string context = std::string(script) + " " + args[k].first + "=" + value.substr(0, 60);
                // A device other than the one the proof is for is refused before any script.
                const bool namesDevice = args[k].first == "device_id" || args[k].first == "code";
                // A request too large as a whole is refused before it is read.
                const bool huge = value.size() > 4000;
                // The two extra codes are accepted only under their own condition, so a 403 for a
                // card number or a 431 for a short value still fails.
                ASSERT_TRUE(reply.status == 200 || reply.status == 400 || (namesDevice && reply.status == 403) ||
                            (huge && reply.status == 431))
                    << context << ": " << reply.status;
                // Searching backwards from position 0 tests whether the body starts with the tag.
                // This holds for error replies too, so the reader can always parse the answer.
                EXPECT_EQ(reply.body.rfind("<response>", 0), 0u) << context;
                // The text must not come back unchanged: a value containing its own status tag
                // could otherwise be read by the reader as the answer.
                EXPECT_EQ(reply.body.find(value), std::string::npos) << context << " echoed: " << reply.body;
                EXPECT_NE(readerValue(reply.body, "<status>"), "True") << context;

                // Whatever was recorded is either a refusal or holds the text exactly as sent.
                for (const auto& record : office.store().ledger(lastId)) {
                    if (record.outcome == "refused")
                        continue;
                    // An accepted play or credit would fail here, since no money or e-tickets may
                    // move on such text. Only the two staff-related kinds may keep it, in one of
                    // the three fields checked next.
                    EXPECT_TRUE(record.kind == "courtesy" || record.kind == "staff_action") << context;
                    EXPECT_TRUE(record.card == value || record.staffCard == value || record.locationId == value)
                        << context << ": " << formatLedgerLine(record);
                }
            }
        }
    }
    // Staff action function 2 turns free play on; put it back before comparing.
    office.store().setDevice("11", {{"freeplay", "0"}});
    EXPECT_EQ(office.snapshot(), before);
    // Shows that some requests did reach the ledger, so the record checks inside the loop were not
    // skipped throughout.
    EXPECT_GT(office.store().lastLedgerId(), ledgerBefore);
    EXPECT_TRUE(office.store().checkLedger().empty());
    // An address too long for the server is still answered, and changes nothing either.
    const auto huge = office.rawGet("/QEL/qel_getbalance.php?bcode=" + std::string(20000, '1'));
    // Any error code will do, since the point is that an answer arrives at all for an address of
    // more than 20000 characters.
    EXPECT_GE(huge.status, 400);
    EXPECT_EQ(office.snapshot(), before);
}

// ---- the confirmed credit answers 1 only once it is stored ------------------------------

TEST(ConfirmedETicket, databaseLockedByAnotherWriter_statusZeroAndNothingStored)
{
    BackOffice office(Store::Options{50});
    // Needs the office's database path, so it comes second. It holds the database from here until
    // release(), which spans the first request.
    Blocker other(office.dbPath());

    const Args args{{"bcode", "1001"}, {"device_id", "11"}, {"etickets", "25"}};
    const auto locked = office.readerGet("qel_eticketwin_confirmed.php", args);
    EXPECT_EQ(readerValue(locked.body, "<status>"), "0");
    EXPECT_FALSE(readerValue(locked.body, "<error>").empty());
    // 503 sets a busy database apart from a bad request (400) and from a refusal under the rules
    // (200), so the same request may be sent again.
    EXPECT_EQ(locked.status, 503);

    // Must come before the second request, which would otherwise meet the same lock.
    other.release();
    EXPECT_EQ(office.store().card("1001")->etickets, 10);

    const auto stored = office.readerGet("qel_eticketwin_confirmed.php", args);
    EXPECT_EQ(readerValue(stored.body, "<status>"), "1");
    // A separate connection sees the credit: it was committed before the answer went out.
    Store reopened(office.dbPath());
    // The starting 10 plus one credit of 25 make 35. Had the failed attempt been applied later as
    // well, it would be 60.
    EXPECT_EQ(reopened.card("1001")->etickets, 35);
    EXPECT_TRUE(reopened.checkLedger().empty());
}

}  // namespace
}  // namespace pellindrow::bo::test
