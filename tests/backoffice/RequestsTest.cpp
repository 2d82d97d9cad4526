// Every back-office request as it leaves the reader, and what the reader makes of
// the replies, against a loopback server.

#include "backoffice/Reply.h"
#include "screens/MainWindow.h"
#include "tests/support/ReaderFixture.h"

#include <gtest/gtest.h>

#include <functional>

using namespace pellindrow;
using pellindrow::test::ReaderFixture;

namespace {

// One operation and the request it must cause. The target is the path and query without the host,
// and it is compared whole, so the order of the parameters counts as well as their values.
struct AddressCase {
    const char* name;
    std::function<void(App&)> call;
    const char* target;
};

// The staff operations take neither the card nor the location as an argument; they read them from
// these fields, which therefore have to be set before the call. They come out in the address as
// staffcardnum and location_id.
void prepareStaff(App& app)
{
    app.StaffCardNum = QStringLiteral("ABCD1234");
    app.Location_Id = QStringLiteral("3");
}

// The calls run on a fresh fixture whose Device_Id is 11, which is where device_id=11 in the
// targets comes from. Changing the fixture's device number means changing these rows too.
const AddressCase kAddressCases[] = {
    {"GetConfiguration", [](App& a) { a.GetConfiguration("000000001234abcd"); },
     "/QEL/qel_getconfiguration.php?code=000000001234abcd"},
    {"DeviceStatusAPI", [](App& a) { a.DeviceStatusAPI(a.Device_Id); }, "/QEL/device_api.php?device_id=11"},
    {"WriteVersion", [](App& a) { a.WriteVersion(); }, "/QEL/qel_writeversion.php?device_id=11&version_num=2.1"},
    {"GetBalance", [](App& a) { a.GetBalance("1234567"); }, "/QEL/qel_getbalance.php?bcode=1234567"},
    {"GetBalanceAndETicket", [](App& a) { a.GetBalanceAndETicket("1234567"); },
     "/QEL/qel_getbalanceandeticket.php?bcode=1234567"},
    {"GetBalanceAndDisableETicket", [](App& a) { a.GetBalanceAndDisableETicket("1234567"); },
     "/QEL/qel_getbalanceanddisableeticket.php?bcode=1234567"},
    {"AddTrans", [](App& a) { a.AddTrans("1234567", "1.00", "1"); },
     "/QEL/qel_addtrans.php?bcode=1234567&device_id=11&points=1.00&quantity=1"},
    {"AddETicket", [](App& a) { a.AddETicket("1234567", "15"); },
     "/QEL/qel_eticketwin.php?bcode=1234567&device_id=11&etickets=15"},
    {"RecordKioskPoints", [](App& a) { a.backOffice().RecordKioskPoints("1234567", "15", a.Device_Id); },
     "/QEL/qel_eticketwin_confirmed.php?bcode=1234567&device_id=11&etickets=15"},
    {"StaffCardLookup", [](App& a) { a.StaffCardLookup("ABCD1234"); },
     "/QEL/qel_staffcardlookup.php?bcode=ABCD1234"},
    {"StaffPermitted", [](App& a) { a.StaffPermitted("77", "1"); },
     "/QEL/staffpermitted.php?staff_id=77&device_id=11&staffcardaccess_id=1"},
    {"StaffCardAction",
     [](App& a) {
         prepareStaff(a);
         a.StaffCardAction("2", "0");
     },
     "/QEL/qel_staffcardaction.php?staffcardnum=ABCD1234&device_id=11&function=2&nofreeplays=0&location_id=3"},
    {"AddCourtesyTrans",
     [](App& a) {
         prepareStaff(a);
         // The number of free plays is also read from the App: this 3 is the nofreeplays=3 of the
         // target, whereas StaffCardAction above gets its number as the second argument.
         a.FreeCoinUps = 3;
         a.AddCourtesyTrans("555");
     },
     "/QEL/qel_addcourtesy_trans.php?bcode=555&device_id=11&nofreeplays=3&staffcardnum=ABCD1234"},
    {"CardTextWithQuerySyntaxIsEncoded", [](App& a) { a.GetBalance("12 3&device_id=9#"); },
     "/QEL/qel_getbalance.php?bcode=12%203%26device_id%3D9%23"},
};

}  // namespace

class RequestAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(RequestAddressTest, sendsExactlyThisRequest)
{
    ReaderFixture f;
    GetParam().call(*f.app);
    // A kiosk's points go out from the outbox's sender, a moment later.
    ASSERT_TRUE(f.server.waitForRequests(1));
    // Exactly one request is allowed, so an operation that also sent a second one would fail here.
    // The assertion also stops the test before first() is called on an empty list.
    ASSERT_EQ(f.server.requests().size(), 1);
    EXPECT_EQ(f.server.requests().first().toStdString(), GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(Operations, RequestAddressTest, ::testing::ValuesIn(kAddressCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs one App through several replies in a row, so each step also shows that the values of the
// step before are replaced. Amounts are kept as the text that was sent: 3.00 stays "3.00" and is
// not shortened to 3.
TEST(CardOperationsTest, balanceRepliesFillTheFieldsAsSent)
{
    ReaderFixture f;
    App& app = *f.app;
    f.server.setReply("qel_getbalance.php", "<balance>12.50</balance>");
    app.GetBalance("1");
    EXPECT_EQ(app.CardBalance, "12.50");

    f.server.setReply("qel_getbalanceandeticket.php", "<balance>3.00</balance><eticket_amount>140</eticket_amount>");
    app.GetBalanceAndETicket("1");
    EXPECT_EQ(app.CardBalance, "3.00");
    EXPECT_EQ(app.ETicketBalanceCheckAmount, "140");

    // Only a balance: the e-ticket amount becomes what a missing tag yields.
    f.server.setReply("qel_getbalanceandeticket.php", "<balance>4.00</balance>");
    app.GetBalanceAndETicket("1");
    EXPECT_EQ(app.CardBalance, "4.00");
    // The 140 from the previous reply must not survive, or one card's e-ticket amount could be
    // shown for another.
    EXPECT_EQ(app.ETicketBalanceCheckAmount, "");

    f.server.setReply("qel_getbalanceanddisableeticket.php",
                      "<balance>0.99</balance><disableeticket>1</disableeticket><livecard>1</livecard>");
    app.GetBalanceAndDisableETicket("1");
    EXPECT_EQ(app.CardBalance, "0.99");
    EXPECT_EQ(app.DisableETicket.get(), "1");
    EXPECT_EQ(app.LiveCard, "1");

    // A reply that arrives but is empty leaves empty text, unlike the "0" left when the back
    // office cannot be reached. The two outcomes can be told apart by the field alone.
    f.server.setReply("qel_getbalance.php", "");
    app.GetBalance("1");
    EXPECT_EQ(app.CardBalance, "");
}

TEST(CardOperationsTest, unreachableBackOfficeZeroesFieldsAndSaysSo)
{
    ReaderFixture f;
    App& app = *f.app;
    // The window has to exist before the request is made, because its log is where the report is
    // looked for below.
    app.ShowMainWindow();
    // Values other than zero are put in first, so that the zeros expected below can only come from
    // the failed request.
    app.CardBalance = "9.00";
    app.LiveCard = "1";
    f.server.stop();

    // What the customer sees then is the card flow's to decide (its tests stop the back
    // office too); the request itself only reports it and zeroes the fields.
    EXPECT_EQ(app.GetBalanceAndDisableETicket("1234567").errorCode, HttpUnreachable);
    EXPECT_EQ(app.CardBalance, "0");
    EXPECT_EQ(app.DisableETicket.get(), "0");
    EXPECT_EQ(app.LiveCard, "0");
    EXPECT_TRUE(app.mainWindow()->log().text().contains("\r103'd"));
    EXPECT_EQ(f.clock.pendingAlarms(), 0) << "nothing is scheduled by the request";
}

// A late answer and an unreachable back office are different outcomes. Here the fields end up
// empty, as if the tags were missing, and neither the 103'd log entry nor an alarm appears; with
// the server stopped, the fields become "0" and the entry is logged.
TEST(CardOperationsTest, shortTimeOutIsNotUnreachable)
{
    ReaderFixture f;
    App& app = *f.app;
    app.ShowMainWindow();
    // The answer would come after the 3-second limit: the reader must not wait for it.
    f.server.setReply("qel_getbalanceanddisableeticket.php",
                      "<balance>5.00</balance><disableeticket>0</disableeticket><livecard>1</livecard>");
    // Six seconds is twice the limit, so the complete and valid reply set above cannot arrive in
    // time. If the reader did wait for it, CardBalance would be 5.00.
    f.server.setDelay("qel_getbalanceanddisableeticket.php", 6000);
    app.GetBalanceAndDisableETicket("1");
    EXPECT_EQ(app.CardBalance, "");
    EXPECT_EQ(app.DisableETicket.get(), "");
    EXPECT_EQ(app.LiveCard, "");
    EXPECT_FALSE(app.mainWindow()->log().text().contains("103'd"));
    EXPECT_EQ(f.clock.pendingAlarms(), 0) << "no not-connected screen may be scheduled";
}

TEST(CardOperationsTest, longOperationsWaitBeyondThreeSeconds)
{
    ReaderFixture f;
    f.server.setReply("qel_getbalance.php", "<balance>7.25</balance>");
    // Four seconds lies beyond the 3-second limit that GetBalanceAndDisableETicket keeps to, so
    // this passes only if GetBalance has a longer limit of its own. Giving both operations one
    // common limit would break one of the two tests.
    f.server.setDelay("qel_getbalance.php", 4000);
    f.app->GetBalance("1");
    EXPECT_EQ(f.app->CardBalance, "7.25");
}

TEST(StaffOperationsTest, lookupStoresTheCardWhateverTheAnswer)
{
    ReaderFixture f;
    App& app = *f.app;
    f.server.setReply("qel_staffcardlookup.php", "<staffid>77</staffid>");
    EXPECT_EQ(app.StaffCardLookup("ABCD1234"), "77");
    EXPECT_EQ(app.StaffCardNum, "ABCD1234");
    f.server.stop();
    // With the server stopped the lookup returns an empty staff id, yet the new card still
    // replaces the old one. StaffCardNum therefore tells which card was looked up last, not that
    // it was accepted; only the returned id tells that.
    EXPECT_EQ(app.StaffCardLookup("ZZZZ9999"), "");
    EXPECT_EQ(app.StaffCardNum, "ZZZZ9999");
    EXPECT_EQ(app.StaffPermitted("77", "1"), "");
}

// ---------------------------------------------------------------- configuration

namespace {

// Builds a complete, accepted configuration reply in which a test changes only the tags it is
// about. An override replaces the default of the same name, or adds a tag if there is none. An
// empty override still sends the tag with nothing in it, while the absent marker leaves the tag
// out altogether, so the two cases can be tested separately.
QString configReply(const std::map<QString, QString>& overrides)
{
    std::map<QString, QString> tags = {
        {"status", "1"},          {"ticketspeed", "1"},        {"device_id", "42"},
        {"location_id", "7"},     {"description", "Air Hockey"}, {"price1_1", "1.50"},
        {"price2_1", "2.00"},     {"price3_1", "3.00"},        {"price4_1", "4.00"},
        {"lockout_seconds", "5"}, {"gameclassification", "1"}, {"coinpulses", "2"},
        {"coinspeed", "30"},      {"coinreverse", "0"},        {"freeplay", "0"},
        {"screenorientation", "Normal"}, {"randompayout", "0"}, {"swipemultiplier", "0"},
        {"outoforder", "0"},      {"activeblinkcolorclass", "blue"}, {"swipetocollect", "0"},
        {"eachticketworth", "1"}, {"pricecode", "12"}};
    for (const auto& [k, v] : overrides)
        tags[k] = v;
    QString reply = "<config>";
    // The map is walked in key order, so the tags go out alphabetically and not in the order
    // written above. The reader has to find them by name.
    for (const auto& [k, v] : tags) {
        if (v != "<absent>")
            reply += "<" + k + ">" + v + "</" + k + ">";
    }
    return reply + "</config>";
}

}  // namespace

TEST(ConfigurationTest, acceptedReplyLoadsEveryField)
{
    ReaderFixture f;
    App& app = *f.app;
    f.server.setReply("qel_getconfiguration.php", configReply({}));
    ASSERT_EQ(app.GetConfiguration("X"), "1");
    // The speed is a code, not a value to be stored: 1 becomes 340 here, and the conversion table
    // below covers the other codes.
    EXPECT_EQ(app.TicketSpeed, "340");
    // The configuration replaces the fixture's device number 11 with 42.
    EXPECT_EQ(app.Device_Id, "42");
    EXPECT_EQ(app.Location_Id, "7");
    EXPECT_EQ(app.DeviceDescription, "Air Hockey");
    EXPECT_EQ(app.Price1_1, "1.50");
    EXPECT_EQ(app.Price4_1, "4.00");
    EXPECT_EQ(app.LockoutSec, "5");
    EXPECT_EQ(app.GameClass.get(), "1");
    EXPECT_EQ(app.CoinPulse, "2");
    EXPECT_EQ(app.CoinSpeed, "30");
    EXPECT_FALSE(app.CoinReverse);
    EXPECT_FALSE(app.FreePlay);
    EXPECT_EQ(app.Rotate, 0);
    EXPECT_EQ(app.BlinkClass, "blue");
    EXPECT_EQ(app.EachTicketWorth, 1);
    EXPECT_EQ(app.PriceCode, "12");
}

// The reply holds only the overrides handed to configReply, and everything else keeps its default.
// The check gets a const App, so it can read the result but not alter it.
struct ConversionCase {
    const char* name;
    std::map<QString, QString> reply;
    std::function<void(const App&)> check;
};

class ConfigurationConversionTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ConfigurationConversionTest, convertsAsDesigned)
{
    ReaderFixture f;
    App& app = *f.app;
    // Both flags are raised beforehand, so finding them false afterwards proves that an accepted
    // configuration clears them, whichever tags the row changes.
    app.Showing_FreePlay = true;
    app.RevertFree = true;
    f.server.setReply("qel_getconfiguration.php", configReply(GetParam().reply));
    ASSERT_EQ(app.GetConfiguration("X"), "1");
    EXPECT_FALSE(app.Showing_FreePlay);
    EXPECT_FALSE(app.RevertFree);
    GetParam().check(app);
}

// Each row changes as few tags as its rule needs. Speed codes 2, 3 and 4 give 240, 170 and 50,
// while an unlisted 7 or an empty code falls back to 340. The screen turns to 180 for "180 degree"
// or 2 and stays at 0 for the other texts tried. A ticket's worth of 2.9 is cut to 2, not rounded
// to 3, and text that is no number gives 0.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigurationConversionTest,
    ::testing::Values(
        ConversionCase{"speed2", {{"ticketspeed", "2"}}, [](const App& a) { EXPECT_EQ(a.TicketSpeed, "240"); }},
        ConversionCase{"speed3", {{"ticketspeed", "3"}}, [](const App& a) { EXPECT_EQ(a.TicketSpeed, "170"); }},
        ConversionCase{"speed4", {{"ticketspeed", "4"}}, [](const App& a) { EXPECT_EQ(a.TicketSpeed, "50"); }},
        ConversionCase{"speed7", {{"ticketspeed", "7"}}, [](const App& a) { EXPECT_EQ(a.TicketSpeed, "340"); }},
        ConversionCase{"speedEmpty", {{"ticketspeed", ""}}, [](const App& a) { EXPECT_EQ(a.TicketSpeed, "340"); }},
        ConversionCase{"rotate180Degree", {{"screenorientation", "180 degree"}},
                       [](const App& a) { EXPECT_EQ(a.Rotate, 180); }},
        ConversionCase{"rotate2", {{"screenorientation", "2"}}, [](const App& a) { EXPECT_EQ(a.Rotate, 180); }},
        ConversionCase{"rotate1", {{"screenorientation", "1"}}, [](const App& a) { EXPECT_EQ(a.Rotate, 0); }},
        ConversionCase{"rotateOther", {{"screenorientation", "sideways"}},
                       [](const App& a) { EXPECT_EQ(a.Rotate, 0); }},
        ConversionCase{"flagsOnForAnyTextButZero",
                       {{"coinreverse", "1"}, {"freeplay", "yes"}, {"outoforder", ""}, {"swipemultiplier", "x"}},
                       [](const App& a) {
                           // In a configuration reply, 1, yes, x and even an empty value all
                           // switch a flag on, while the default 0 leaves it off. A missing tag
                           // reads as empty and so switches it on too, as the next row shows.
                           // DeviceStatusAPI is stricter and ignores such values.
                           EXPECT_TRUE(a.CoinReverse);
                           EXPECT_TRUE(a.FreePlay);
                           EXPECT_TRUE(a.OutOfOrder);
                           EXPECT_TRUE(a.Multiplier);
                       }},
        ConversionCase{"missingFlagTagTurnsFlagOn", {{"outoforder", "<absent>"}},
                       [](const App& a) { EXPECT_TRUE(a.OutOfOrder); }},
        ConversionCase{"swipeToCollectBeatsRandomPayout", {{"swipetocollect", "1"}, {"randompayout", "1"}},
                       [](const App& a) {
                           // The two ways of paying out exclude each other. When the reply asks
                           // for both, collecting by swipe wins and random payout is switched off.
                           EXPECT_TRUE(a.SwipeToCollect);
                           EXPECT_FALSE(a.RandomPayOut);
                       }},
        ConversionCase{"randomPayoutAlone", {{"randompayout", "1"}}, [](const App& a) { EXPECT_TRUE(a.RandomPayOut); }},
        ConversionCase{"kioskAlwaysCollectsBySwipe",
                       {{"gameclassification", "5"}, {"swipetocollect", "0"}, {"randompayout", "1"}},
                       [](const App& a) {
                           // Game class 5 overrules the reply: swipetocollect is 0 here, yet
                           // collecting by swipe is on. Random payout then gives way just as if
                           // the tag had been 1.
                           EXPECT_TRUE(a.SwipeToCollect);
                           EXPECT_FALSE(a.RandomPayOut);
                       }},
        ConversionCase{"worthTruncated", {{"eachticketworth", "2.9"}}, [](const App& a) { EXPECT_EQ(a.EachTicketWorth, 2); }},
        ConversionCase{"worthNotANumber", {{"eachticketworth", "two"}},
                       [](const App& a) { EXPECT_EQ(a.EachTicketWorth, 0); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigurationTest, refusedOrEmptyReplyChangesNothing)
{
    ReaderFixture f;
    App& app = *f.app;
    // The first reply is complete except that its status is 0, and the second is empty and so has
    // no status at all. Both must be answered with "0" before any field is loaded.
    for (const QString& reply : {configReply({{"status", "0"}}), QString()}) {
        f.server.setReply("qel_getconfiguration.php", reply);
        EXPECT_EQ(app.GetConfiguration("X"), "0");
        // These are the fixture's starting values. The refused reply carries device 42 and price
        // 1.50, so a load that began before the status was checked would show up here.
        EXPECT_EQ(app.Device_Id, "11");
        EXPECT_EQ(app.Price1_1, "1.00");
        EXPECT_EQ(app.TicketSpeed, "340");
        EXPECT_FALSE(app.FreePlay);
    }
}

TEST(DeviceStatusTest, onlyZeroOrOneChangesTheFlags)
{
    ReaderFixture f;
    App& app = *f.app;
    // What the App must hold after one reply, not what that reply says: a flag the reply leaves
    // alone is expected to have the value from the step before.
    struct Step {
        const char* reply;
        bool freePlay;
        bool outOfOrder;
        const char* blink;
    };
    // The order of the rows matters, since they share one App. Row two sends freeplay 2 and an
    // empty outoforder, and both flags stay true from row one. The empty reply in row four keeps
    // false and true from row three. In the last row the text True is ignored, so free play stays
    // off, while the 0 clears outoforder. The blink class has no such protection: a reply without
    // its tag empties it.
    const Step steps[] = {
        {"<freeplay>1</freeplay><outoforder>1</outoforder><activeblinkcolorclass>red</activeblinkcolorclass>", true,
         true, "red"},
        {"<freeplay>2</freeplay><outoforder></outoforder>", true, true, ""},
        {"<freeplay>0</freeplay><outoforder>1</outoforder><activeblinkcolorclass>g</activeblinkcolorclass>", false,
         true, "g"},
        {"", false, true, ""},
        {"<freeplay>True</freeplay><outoforder>0</outoforder>", false, false, ""},
    };
    for (const Step& s : steps) {
        f.server.setReply("device_api.php", s.reply);
        app.DeviceStatusAPI(app.Device_Id);
        EXPECT_EQ(app.FreePlay.get(), s.freePlay) << s.reply;
        EXPECT_EQ(app.OutOfOrder, s.outOfOrder) << s.reply;
        EXPECT_EQ(app.BlinkClass.toStdString(), s.blink) << s.reply;
    }
}
