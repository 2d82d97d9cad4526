// What the reader makes of the back office's answer to a record: the HTTP status
// decides (2xx delivered, 503 waits and goes again, anything else an unknown outcome),
// each record carries its own id on every send, a back office that applies ids once
// gets unknown outcomes again instead of leaving them unconfirmed, a connect that never
// completes is "not reached", and a store that cannot take records keeps the game out
// of service whatever the back office says.

#include "backoffice/HttpClient.h"
#include "backoffice/OutboxCommand.h"
#include "backoffice/RecordStore.h"
#include "backoffice/RequestProof.h"
#include "tests/backoffice/RecordFixture.h"

#include <QRegularExpression>
#include <QTextStream>

#include <sqlite3.h>

#include <gtest/gtest.h>

using namespace pellindrow;
using pellindrow::test::ContractBackOffice;
using pellindrow::test::FaultyReader;
using pellindrow::test::FullBacklog;
using pellindrow::test::RecordFixture;
using pellindrow::test::StderrCapture;

namespace {

const std::string kPayout = "/QEL/qel_eticketwin.php?bcode=1001&device_id=11&etickets=40";
const std::string kPlay = "/QEL/qel_addtrans.php?bcode=1001&device_id=11&points=1.00&quantity=1";

std::vector<std::string> idsFor(const ContractBackOffice& office, const std::string& target)
{
    std::vector<std::string> ids;
    for (const auto& r : office.received())
        if (r.target == target)
            ids.push_back(r.recordId);
    return ids;
}

// ---------------------------------------------------------------- the status decides

struct StatusCase {
    const char* name;
    int status;         // the first answer to the payout
    bool applied;       // the back office kept the record anyway
    bool idempotent;    // the back office applies each record id once
    bool resent;        // the reader sends it again by itself
    int unconfirmed;    // held for a technician at the end
    int refused = 0;    // the back office will not take it: kept for staff, not sent again
};

const StatusCase kStatusCases[] = {
    {"ok200", 200, true, false, false, 0},
    {"created201", 201, true, false, false, 0},
    {"storageUnavailable503_waitsAndGoesAgain", 503, false, false, true, 0},
    {"internalError500_heldUnconfirmed", 500, true, false, false, 1},
    {"notFound404_refusedForGood", 404, false, false, false, 0, 1},
    // A back office that applies ids once would answer a repeat the same way: a 4xx is
    // not sent again, and the records behind it go on.
    {"badRequest400_idempotentBackOffice_refusedNotResent", 400, false, true, false, 0, 1},
    {"conflict409_idempotentBackOffice_refusedNotResent", 409, false, true, false, 0, 1},
    {"tooManyRequests429_idempotentBackOffice_sentAgain", 429, false, true, true, 0},
    // The device's proof was not taken: nothing was recorded, whatever an earlier send
    // did, so the record goes again rather than stand refused.
    {"forbidden403_proofNotTaken_sentAgain", 403, false, false, true, 0},
    {"forbidden403_idempotentBackOffice_sentAgain", 403, false, true, true, 0},
    {"unauthorized401_sentAgain", 401, false, false, true, 0},
    {"internalError500_idempotentBackOffice_sentAgainAppliedOnce", 500, true, true, true, 0},
    {"storageUnavailable503_idempotentBackOffice", 503, false, true, true, 0},
};

class RecordStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(RecordStatusTest, outcomeFollowsTheStatus)
{
    const StatusCase& c = GetParam();
    RecordFixture f(c.idempotent);
    FaultyReader& app = f.start();
    f.office.answerNext("qel_eticketwin.php", c.status, c.applied);
    app.AddETicket(QStringLiteral("1001"), QStringLiteral("40"));
    if (c.resent) {
        ASSERT_TRUE(RecordFixture::eventually([&] { return idsFor(f.office, kPayout).size() == 2 && f.status().waiting == 0; }));
    }
    // A later record goes straight out and shows the first one settled.
    app.AddTrans(QStringLiteral("1001"), QStringLiteral("1.00"), QStringLiteral("1"));
    ASSERT_TRUE(RecordFixture::eventually([&] { return f.office.applied(kPlay) == 1; }));

    const std::vector<std::string> ids = idsFor(f.office, kPayout);
    ASSERT_EQ(ids.size(), c.resent ? 2u : 1u);
    if (c.resent) {
        EXPECT_EQ(ids[0], ids[1]) << "a resend carries the record's id again";
    }
    EXPECT_EQ(f.office.applied(kPayout), c.applied || c.resent ? 1 : 0);
    EXPECT_EQ(f.status().waiting, 0);
    EXPECT_EQ(f.status().unconfirmed, c.unconfirmed);
    EXPECT_EQ(f.status().refused, c.refused);
    EXPECT_EQ(f.status().waitingETickets, 0);
}

INSTANTIATE_TEST_SUITE_P(Statuses, RecordStatusTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecordIdTest, eachRecordHasItsOwnIdTheSameOnEveryResendAndTheQueryIsUnchanged)
{
    RecordFixture f(false);
    FaultyReader& app = f.start();
    f.office.answerNext("qel_eticketwin.php", 503, false, 2);
    app.AddETicket(QStringLiteral("1001"), QStringLiteral("40"));
    // A play is not held up by it: a customer waits for its answer, and ids keep either
    // from being applied twice whatever goes first.
    app.AddTrans(QStringLiteral("1001"), QStringLiteral("1.00"), QStringLiteral("1"));
    EXPECT_EQ(f.office.applied(kPlay), 1);
    ASSERT_TRUE(RecordFixture::eventually([&] { return f.office.applied(kPayout) == 1; }));

    const auto received = f.office.received();
    ASSERT_EQ(received.size(), 4u);
    const std::vector<std::string> payouts = idsFor(f.office, kPayout);
    const std::vector<std::string> plays = idsFor(f.office, kPlay);
    ASSERT_EQ(payouts.size(), 3u);
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_EQ(payouts[0], payouts[1]);
    EXPECT_EQ(payouts[1], payouts[2]);
    EXPECT_NE(payouts[0], plays[0]);
    const QRegularExpression uuid(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    for (const auto& r : received)
        EXPECT_TRUE(uuid.match(QString::fromStdString(r.recordId)).hasMatch()) << r.recordId;
}

// What a kill between the send and its answer leaves in the store: the record
// marked Sending. The play's row is put back into that state by hand.
void leaveCutOffInFlight(const QString& home)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((home + "/Pellindrow/outbox/outbox.sqlite").toUtf8().constData(), &db), SQLITE_OK);
    const QByteArray sql = "UPDATE records SET state=" + QByteArray::number(int(Outbox::Sending)) +
                           " WHERE operation='AddTrans'";
    ASSERT_EQ(sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_changes(db), 1);
    RecordStore::close(db);
}

TEST(RecordIdTest, cutOffInFlight_heldUnconfirmedUnlessTheBackOfficeAppliesIdsOnce)
{
    for (const bool idempotent : {false, true}) {
        SCOPED_TRACE(idempotent ? "idempotent back office" : "plain back office");
        RecordFixture f(idempotent);
        f.start().AddTrans(QStringLiteral("1001"), QStringLiteral("1.00"), QStringLiteral("1"));
        EXPECT_EQ(f.app->outbox().idempotentBackOffice(), idempotent);
        f.app.reset();
        leaveCutOffInFlight(f.config.home);

        // The next start remembers what the back office said.
        f.start();
        if (idempotent) {
            ASSERT_TRUE(RecordFixture::eventually([&] { return idsFor(f.office, kPlay).size() == 2 && f.status().waiting == 0; }));
            EXPECT_EQ(f.status().unconfirmed, 0);
            EXPECT_EQ(f.office.answeredFromMemory(), 1);
        } else {
            EXPECT_EQ(f.status().unconfirmed, 1);
            EXPECT_EQ(f.status().waiting, 0);
        }
        EXPECT_EQ(f.office.applied(kPlay), 1);
    }
}

// A record cut off in flight goes out again the moment the next run's outbox starts. A
// back office that knows the device's secret refuses an unsigned request for good, even a
// repeat of a record it has applied: the credit is then both in its ledger and kept
// refused for staff. So a start signs its very first send. The secret here is long: making
// the key from it keeps the start busy for a while, long enough for a sender that went
// ahead of the key to be seen doing so.
TEST(RecordIdTest, cutOffInFlight_goesAgainSignedFromTheFirstSend)
{
    struct ProofKeyReset {
        ~ProofKeyReset() { setRequestProofKey(std::nullopt); }
    } proofKeyReset;
    RecordFixture f(true);
    f.config.deviceCode = QStringLiteral("GAME-7");
    f.config.deviceSecret = QStringLiteral("5ecret").repeated(1 << 21);
    f.office.requireProof("GAME-7", f.config.deviceSecret.toStdString());
    f.start().AddTrans(QStringLiteral("1001"), QStringLiteral("1.00"), QStringLiteral("1"));
    ASSERT_EQ(f.office.applied(kPlay), 1);
    ASSERT_TRUE(f.app->outbox().idempotentBackOffice());

    constexpr int kStarts = 3;
    for (int start = 1; start <= kStarts; ++start) {
        SCOPED_TRACE(start);
        f.app.reset();
        leaveCutOffInFlight(f.config.home);
        // The key is the process's: a reader starting afresh has none yet.
        setRequestProofKey(std::nullopt);
        f.start();
        ASSERT_TRUE(RecordFixture::eventually(
            [&] { return idsFor(f.office, kPlay).size() == size_t(start) + 1 && f.status().waiting == 0; }));
        const auto sent = f.office.received().back();
        EXPECT_TRUE(sent.proven) << "answered " << sent.status;
        ASSERT_EQ(f.status().refused, 0);
        EXPECT_EQ(f.status().unconfirmed, 0);
    }
    EXPECT_EQ(f.office.answeredFromMemory(), kStarts);
    EXPECT_EQ(f.office.applied(kPlay), 1);
}

TEST(RecordIdTest, theFirstRecordAlreadyKnowsFromTheStartUpAnswers)
{
    RecordFixture f(true);
    FaultyReader& app = f.start();
    EXPECT_FALSE(app.outbox().idempotentBackOffice());
    app.GetConfiguration(QStringLiteral("CODE"));
    EXPECT_TRUE(app.outbox().idempotentBackOffice());
    // So the first play whose answer is lost goes again instead of waiting for a technician.
    f.office.answerNext("qel_addtrans.php", 502, true);
    app.AddTrans(QStringLiteral("1001"), QStringLiteral("1.00"), QStringLiteral("1"));
    ASSERT_TRUE(RecordFixture::eventually([&] { return idsFor(f.office, kPlay).size() == 2 && f.status().waiting == 0; }));
    EXPECT_EQ(f.status().unconfirmed, 0);
    EXPECT_EQ(f.office.applied(kPlay), 1);
}

// What a back office said of record ids is not taken for another: a reader moved to a
// new back office sends an unknown outcome to a technician until that one says so too.
TEST(RecordIdTest, whatABackOfficeSaidOfIdsIsKeptForItAlone)
{
    RecordFixture f(true);
    f.start().GetConfiguration(QStringLiteral("CODE"));
    ASSERT_TRUE(f.app->outbox().idempotentBackOffice());
    f.app.reset();
    f.start();
    EXPECT_TRUE(f.app->outbox().idempotentBackOffice()) << "remembered across a start";
    f.app.reset();
    f.config.backofficePath = QStringLiteral("/OTHER/");
    f.start();
    EXPECT_FALSE(f.app->outbox().idempotentBackOffice());
}

// ---------------------------------------------------------------- a connect that never completes

TEST(ConnectTimeOutTest, httpClientCallsItUnreachableAndNeverSent)
{
    FullBacklog blackhole;
    ASSERT_TRUE(blackhole.ready());
    const HttpReply reply = httpGet(QStringLiteral("http://") + blackhole.address() + QStringLiteral("/QEL/x.php"), 1);
    EXPECT_EQ(reply.errorCode, HttpUnreachable);
    EXPECT_TRUE(reply.neverSent);
    EXPECT_EQ(reply.status, 0);
}

TEST(ConnectTimeOutTest, cardOperationsSeeTheBackOfficeAsNotConnected)
{
    FullBacklog blackhole;
    ASSERT_TRUE(blackhole.ready());
    RecordFixture f(false);
    FaultyReader& app = f.start();
    app.WebAddress = blackhole.address();
    app.CardBalance = QStringLiteral("9.99");
    EXPECT_EQ(app.GetBalanceAndDisableETicket(QStringLiteral("1001")).errorCode, HttpUnreachable);
    EXPECT_EQ(app.CardBalance, QStringLiteral("0"));
    EXPECT_EQ(app.LiveCard, QStringLiteral("0"));
}

TEST(ConnectTimeOutTest, recordIsKeptAsNeverSentAndDeliveredOnceLater)
{
    FullBacklog blackhole;
    ASSERT_TRUE(blackhole.ready());
    RecordFixture f(false, 600000);
    f.start();
    Outbox& outbox = f.app->outbox();
    // A short time-out of its own, so the test does not sit out the play's 30 s.
    outbox.submit(QStringLiteral("AddTrans"),
                  QStringLiteral("http://") + blackhole.address() + QString::fromStdString(kPlay), 1);
    EXPECT_EQ(f.status().waiting, 1);
    EXPECT_EQ(f.status().unconfirmed, 0);
    EXPECT_TRUE(f.log.join('\n').contains("kept to be sent later")) << f.log.join('\n').toStdString();
}

// ---------------------------------------------------------------- the store cannot take records

TEST(StoreFailureTest, gameStaysOutOfServiceWhateverTheBackOfficeSaysUntilTheStoreWorksAgain)
{
    RecordFixture f(false);
    f.config.debug = false;  // the journal line must not depend on it
    FaultyReader& app = f.start();
    f.office.setBody("device_api.php", "<freeplay>0</freeplay><outoforder>0</outoforder>");
    f.office.setBody("qel_getconfiguration.php", "<status>1</status><device_id>11</device_id><outoforder>0</outoforder>");

    f.storeFails = true;
    // A play whose row cannot be written is not charged at all.
    EXPECT_EQ(app.AddTrans(QStringLiteral("1001"), QStringLiteral("1.00"), QStringLiteral("1")).movement, 0);
    EXPECT_EQ(f.office.applied(kPlay), 0) << "nothing is charged without its row";
    EXPECT_TRUE(app.OutOfOrder);
    EXPECT_GT(f.outOfServiceCalls, 0);
    EXPECT_TRUE(app.outbox().overBounds());

    app.DeviceStatusAPI(app.Device_Id);
    EXPECT_TRUE(app.OutOfOrder) << "a status poll must not put it back in service";
    EXPECT_EQ(app.GetConfiguration(QStringLiteral("CODE")), QStringLiteral("1"));
    EXPECT_TRUE(app.OutOfOrder) << "nor a configuration reply";

    // A staff record (no money moves) goes out without a copy; the back office is not
    // there either: the record is held in memory, and the system journal says so even
    // with the diagnostic log off.
    const QString reachable = app.WebAddress;
    app.WebAddress = QStringLiteral("127.0.0.1:1");
    app.StaffCardNum = QStringLiteral("ABCD1234");
    QString journal;
    {
        StderrCapture capture;
        app.StaffCardAction(QStringLiteral("2"), QStringLiteral("0"));
        journal = capture.text();
    }
    EXPECT_TRUE(journal.contains("not delivered and not stored")) << journal.toStdString();
    EXPECT_TRUE(journal.contains("qel_staffcardaction.php?staffcardnum=ABCD1234")) << journal.toStdString();
    EXPECT_EQ(f.status().waiting, 1) << "held until the store takes it";
    app.WebAddress = reachable;

    f.storeFails = false;
    ASSERT_TRUE(RecordFixture::eventually([&] { return !app.outbox().overBounds(); }));
    app.DeviceStatusAPI(app.Device_Id);
    EXPECT_FALSE(app.OutOfOrder);
    // The held record is in the store now, waiting like any other.
    QList<Outbox::Record> stored;
    ASSERT_TRUE(Outbox::listRecords(f.config.outboxDir(), stored, nullptr));
    ASSERT_EQ(stored.size(), 1);
    EXPECT_TRUE(stored.first().url.contains("qel_staffcardaction.php?staffcardnum=ABCD1234"))
        << stored.first().url.toStdString();
}

TEST(StoreFailureTest, unknownOutcomeWhileTheStoreFails_keptForATechnicianOnceTheStoreWorks)
{
    RecordFixture f(false);
    FaultyReader& app = f.start();
    app.StaffCardNum = QStringLiteral("ABCD1234");
    f.storeFails = true;
    f.office.answerNext("qel_staffcardaction.php", 500, false);
    app.StaffCardAction(QStringLiteral("2"), QStringLiteral("0"));
    EXPECT_EQ(f.status().unconfirmed, 1);
    EXPECT_TRUE(app.OutOfOrder);

    f.storeFails = false;
    ASSERT_TRUE(RecordFixture::eventually([&] { return !app.outbox().overBounds(); }));
    const QList<Outbox::Record> held = app.outbox().unconfirmedRecords();
    ASSERT_EQ(held.size(), 1);
    EXPECT_TRUE(held.first().url.contains("qel_staffcardaction.php")) << held.first().url.toStdString();
    EXPECT_EQ(f.office.received().size(), 1u) << "not sent again by itself";
}

TEST(StoreFailureTest, homeWhereTheOutboxCannotBeMade_outOfServiceAndNothingKeptInMemory)
{
    RecordFixture f(false);
    QFile blocker(f.home.filePath("not-a-folder"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    f.config.home = f.home.filePath("not-a-folder");
    f.config.debug = false;
    QString journal;
    {
        StderrCapture capture;
        FaultyReader& app = f.start();
        EXPECT_FALSE(app.outbox().durable());
        EXPECT_TRUE(app.outbox().overBounds());
        ASSERT_TRUE(RecordFixture::eventually([&] { return f.outOfServiceCalls > 0; }));
        EXPECT_TRUE(app.OutOfOrder);
        f.office.setBody("device_api.php", "<freeplay>0</freeplay><outoforder>0</outoforder>");
        app.DeviceStatusAPI(app.Device_Id);
        EXPECT_TRUE(app.OutOfOrder);
        app.AddTrans(QStringLiteral("1001"), QStringLiteral("1.00"), QStringLiteral("1"));
        EXPECT_EQ(f.status().waiting, 0) << "no record waits in memory";
        journal = capture.text();
    }
    EXPECT_TRUE(journal.contains("records cannot be stored")) << journal.toStdString();
    EXPECT_FALSE(journal.contains("in memory only")) << journal.toStdString();
}

// ---------------------------------------------------------------- unconfirmed records

TEST(UnconfirmedTest, theyCountTowardTheBoundAndATechnicianListsAndSettlesThem)
{
    RecordFixture f(false, 50);
    f.config.outboxMaxUnconfirmed = 2;
    FaultyReader& app = f.start();
    f.office.answerNext("qel_addtrans.php", 500, false, 2);
    app.AddTrans(QStringLiteral("3001"), QStringLiteral("1.00"), QStringLiteral("1"));
    EXPECT_FALSE(app.outbox().overBounds());
    EXPECT_FALSE(app.OutOfOrder);
    app.AddTrans(QStringLiteral("3002"), QStringLiteral("1.00"), QStringLiteral("1"));
    EXPECT_EQ(f.status().unconfirmed, 2);
    EXPECT_TRUE(app.outbox().overBounds());
    EXPECT_TRUE(app.OutOfOrder);

    QString outText, errText;
    QTextStream out(&outText), err(&errText);
    ASSERT_EQ(runOutboxCommand(f.config, {"list"}, out, err), 0) << errText.toStdString();
    out.flush();
    const QList<Outbox::Record> held = app.outbox().unconfirmedRecords();
    ASSERT_EQ(held.size(), 2);
    EXPECT_TRUE(outText.contains(QStringLiteral("%1\tunconfirmed\tAddTrans").arg(held[0].id))) << outText.toStdString();
    EXPECT_TRUE(outText.contains("bcode=3002")) << outText.toStdString();
    EXPECT_TRUE(outText.contains("0 waiting, 2 unconfirmed")) << outText.toStdString();

    // Wrong use and unknown records say so.
    EXPECT_EQ(runOutboxCommand(f.config, {"settle", QString::number(held[0].id), "maybe"}, out, err), 2);
    EXPECT_EQ(runOutboxCommand(f.config, {"settle", "999999", "delivered"}, out, err), 1);
    EXPECT_EQ(runOutboxCommand(f.config, {"frobnicate"}, out, err), 2);

    // One the back office has; one it has not, which goes out again with its id.
    ASSERT_EQ(runOutboxCommand(f.config, {"settle", QString::number(held[0].id), "delivered"}, out, err), 0);
    ASSERT_EQ(runOutboxCommand(f.config, {"settle", QString::number(held[1].id), "resend"}, out, err), 0);
    const std::string second = "/QEL/qel_addtrans.php?bcode=3002&device_id=11&points=1.00&quantity=1";
    ASSERT_TRUE(RecordFixture::eventually([&] { return f.office.applied(second) == 1 && f.status().unconfirmed == 0; }));
    const auto ids = idsFor(f.office, second);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_FALSE(app.outbox().overBounds());
    EXPECT_EQ(runOutboxCommand(f.config, {"settle", QString::number(held[1].id), "resend"}, out, err), 1)
        << "settled already";
}

TEST(UnconfirmedTest, listWithoutAStoreSaysSo)
{
    SettingsFile config;
    QTemporaryDir home;
    config.home = home.path();
    QString outText, errText;
    QTextStream out(&outText), err(&errText);
    EXPECT_EQ(runOutboxCommand(config, {"list"}, out, err), 1);
    err.flush();
    EXPECT_TRUE(errText.contains("no outbox")) << errText.toStdString();
}

// ---------------------------------------------------------------- balances less what is on its way

TEST(PendingChargeTest, waitingAndUnconfirmedPlaysOfTheCardComeOffItsBalance)
{
    RecordFixture f(false, 600000);
    FaultyReader& app = f.start();
    f.office.setBody("qel_getbalance.php", "<balance>5.00</balance>");
    f.office.setBody("qel_getbalanceandeticket.php", "<balance>5.00</balance><eticket_amount>7</eticket_amount>");
    f.office.setBody("qel_getbalanceanddisableeticket.php",
                     "<balance>5.00</balance><disableeticket>0</disableeticket><livecard>1</livecard>");

    app.GetBalance(QStringLiteral("1001"));
    EXPECT_EQ(app.CardBalance, QStringLiteral("5.00")) << "nothing on its way: the text as sent";

    f.office.answerNext("qel_addtrans.php", 503, false, 10);  // waits
    app.AddTrans(QStringLiteral("1001"), QStringLiteral("1.00"), QStringLiteral("1"));
    ASSERT_EQ(f.status().waiting, 1);
    app.GetBalance(QStringLiteral("1001"));
    EXPECT_EQ(app.CardBalance, QStringLiteral("4.00"));
    app.GetBalance(QStringLiteral("2002"));
    EXPECT_EQ(app.CardBalance, QStringLiteral("5.00")) << "another card's charges are not its own";
}

TEST(PendingChargeTest, anUnconfirmedPlayComesOffTooForTheBackOfficeMayNotHaveIt)
{
    RecordFixture g(false, 600000);
    FaultyReader& other = g.start();
    g.office.setBody("qel_getbalanceandeticket.php", "<balance>5.00</balance><eticket_amount>7</eticket_amount>");
    g.office.setBody("qel_getbalanceanddisableeticket.php",
                     "<balance>5.00</balance><disableeticket>0</disableeticket><livecard>1</livecard>");
    g.office.answerNext("qel_addtrans.php", 500, false);
    other.AddTrans(QStringLiteral("1001"), QStringLiteral("0.50"), QStringLiteral("1"));
    ASSERT_EQ(g.status().unconfirmed, 1);
    other.GetBalanceAndDisableETicket(QStringLiteral("1001"));
    EXPECT_EQ(other.CardBalance, QStringLiteral("4.50"));
    other.GetBalanceAndETicket(QStringLiteral("1001"));
    EXPECT_EQ(other.CardBalance, QStringLiteral("4.50"));
    EXPECT_EQ(other.ETicketBalanceCheckAmount, QStringLiteral("7"));
}

// ---------------------------------------------------------------- reply bodies

struct BodyCase {
    const char* name;
    int size;
    bool kept;
};
const BodyCase kBodyCases[] = {{"underTheCap", 60 * 1024, true}, {"overTheCap", 70 * 1024, false}};

class ReplyBodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ReplyBodyTest, bodiesOver64KBAreNotKeptButTheStatusStands)
{
    const BodyCase& c = GetParam();
    RecordFixture f(false);
    FaultyReader& app = f.start();
    const std::string body = "<balance>1.00</balance>" + std::string(static_cast<size_t>(c.size), 'x');
    f.office.setBody("qel_getbalance.php", body);
    f.office.setBody("qel_addtrans.php", body);
    const HttpReply reply = httpGet(QStringLiteral("http://") + f.office.address() + QStringLiteral("/QEL/qel_getbalance.php?bcode=1"), 5);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.size(), c.kept ? static_cast<qsizetype>(body.size()) : 0);
    EXPECT_EQ(reply.errorCode, c.kept ? HttpOk : HttpOtherFailure);
    app.GetBalance(QStringLiteral("1"));
    EXPECT_EQ(app.CardBalance, c.kept ? QStringLiteral("1.00") : QString());
    // The record was answered 200 either way: delivered.
    app.AddTrans(QStringLiteral("1001"), QStringLiteral("1.00"), QStringLiteral("1"));
    EXPECT_EQ(f.status().unconfirmed, 0);
    EXPECT_EQ(f.status().waiting, 0);
}

INSTANTIATE_TEST_SUITE_P(Bodies, ReplyBodyTest, ::testing::ValuesIn(kBodyCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
