// The four recording requests when the back office is down, comes back, never answers,
// or the reader stops in the middle: every record arrives once, in the order made,
// with the values it was made with, or is held for reconciliation.

#include "backoffice/Outbox.h"
#include "backoffice/RecordStore.h"
#include "backoffice/RequestProof.h"
#include "base/Clock.h"
#include "tests/backoffice/OutboxFixture.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

using namespace pellindrow;
using pellindrow::test::CoreReader;
using pellindrow::test::eventually;
using pellindrow::test::FixtureServer;
using pellindrow::test::OutboxFixture;

namespace {

const QString kPlay = QStringLiteral("/QEL/qel_addtrans.php?bcode=1001&device_id=11&points=1.00&quantity=1");
const QString kPayout = QStringLiteral("/QEL/qel_eticketwin.php?bcode=1001&device_id=11&etickets=40");
const QString kCourtesy =
    QStringLiteral("/QEL/qel_addcourtesy_trans.php?bcode=1002&device_id=11&nofreeplays=2&staffcardnum=ABCD1234");
const QString kStaffAction = QStringLiteral(
    "/QEL/qel_staffcardaction.php?staffcardnum=ABCD1234&device_id=11&function=23&nofreeplays=0&location_id=3");

// A back office that takes the request and hangs up without a word.
class HangUpServer {
public:
    explicit HangUpServer(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
        if (listening_)
            thread_ = std::thread([this] { serve(); });
    }
    ~HangUpServer()
    {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable())
            thread_.join();
    }
    bool listening() const { return listening_; }
    int requests() const { return requests_.load(); }

private:
    void serve()
    {
        for (;;) {
            const int peer = ::accept(fd_, nullptr, nullptr);
            if (peer < 0)
                return;
            std::string head;
            char buffer[512];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(peer, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                head.append(buffer, static_cast<size_t>(n));
            }
            if (head.rfind("GET ", 0) == 0)
                ++requests_;
            ::close(peer);
        }
    }

    int fd_ = -1;
    bool listening_ = false;
    std::atomic<int> requests_{0};
    std::thread thread_;
};


// A back office that answers every record at once with `answer`; `heard` is told of each
// request that went out (the outbox's "may it go now" said yes).
OutboxTransport answeringWith(HttpReply answer, std::function<void(const QString& url)> heard)
{
    return [answer, heard = std::move(heard)](const QString& url, int, const std::atomic<bool>*,
                                              const std::function<bool()>& beforeSend, const HttpHeaders&) {
        if (beforeSend && !beforeSend()) {
            HttpReply reply;
            reply.errorCode = HttpUnreachable;
            reply.neverSent = true;
            return reply;
        }
        heard(url);
        return answer;
    };
}

}  // namespace

// ---------------------------------------------------------------- down, then up

TEST(OutboxTest, backOfficeDown_everyRecordArrivesOnceInOrderWithItsOriginalValues)
{
    // Retries far apart: only new activity can make the sender go again, so the play
    // made after the back office is back is the one that would overtake if it could.
    OutboxFixture f(600000);
    CoreReader& app = *f.app;
    f.backOffice.down();

    app.FreeCoinUps = 2;
    app.AddTrans(QStringLiteral("1001"), QStringLiteral("1.00"), QStringLiteral("1"));
    app.AddETicket(QStringLiteral("1001"), QStringLiteral("40"));
    app.AddCourtesyTrans(QStringLiteral("1002"));
    app.StaffCardAction(QStringLiteral("23"), QStringLiteral("0"));
    EXPECT_EQ(f.status().waiting, 4);
    EXPECT_EQ(f.status().waitingETickets, 40);
    EXPECT_TRUE(f.log.join('\n').contains("kept to be sent later")) << f.log.join('\n').toStdString();

    // What the records carry was fixed when they were made.
    app.Device_Id = QStringLiteral("99");
    app.StaffCardNum = QStringLiteral("ZZZZ0000");
    app.FreeCoinUps = 0;

    ASSERT_TRUE(f.backOffice.up());
    // A play goes at once (its customer waits for the answer); a staff record made now
    // queues behind the older ones and wakes the sender.
    app.AddTrans(QStringLiteral("1003"), QStringLiteral("2.00"), QStringLiteral("2"));
    app.StaffCardAction(QStringLiteral("24"), QStringLiteral("0"));
    ASSERT_TRUE(eventually([&] { return f.settledWith(6); })) << f.backOffice.requests().join('\n').toStdString();
    const QString newPlay = QStringLiteral("/QEL/qel_addtrans.php?bcode=1003&device_id=99&points=2.00&quantity=2");
    QStringList requests = f.backOffice.requests();
    EXPECT_EQ(requests.removeAll(newPlay), 1);
    EXPECT_EQ(requests, QStringList({kPlay, kPayout, kCourtesy, kStaffAction,
                                     "/QEL/qel_staffcardaction.php?staffcardnum=ZZZZ0000&device_id=99&function=24"
                                     "&nofreeplays=0&location_id=3"}));
    EXPECT_EQ(f.status().unconfirmed, 0);
    EXPECT_TRUE(f.status().lastAnswer.isValid());
    EXPECT_FALSE(app.OutOfOrder);
}

TEST(OutboxTest, backOfficeBackUp_heldRecordsGoOutByThemselves)
{
    OutboxFixture f;
    f.backOffice.down();
    f.app->AddTrans(QStringLiteral("1001"), QStringLiteral("1.00"), QStringLiteral("1"));
    f.app->AddETicket(QStringLiteral("1001"), QStringLiteral("40"));
    ASSERT_EQ(f.status().waiting, 2);

    ASSERT_TRUE(f.backOffice.up());
    ASSERT_TRUE(eventually([&] { return f.settledWith(2); }));
    EXPECT_EQ(f.backOffice.requests(), QStringList({kPlay, kPayout}));

    // With nothing waiting, a record goes out at once on the caller's thread again.
    f.app->AddCourtesyTrans(QStringLiteral("1002"));
    EXPECT_EQ(f.backOffice.requests().size(), 3);
}

TEST(OutboxTest, anyAnswerFromTheBackOfficeCutsTheRetryPauseShortAndIsShown)
{
    OutboxFixture f(600000);
    EXPECT_FALSE(f.status().lastAnswer.isValid());
    f.backOffice.down();
    f.app->AddETicket(QStringLiteral("1001"), QStringLiteral("40"));
    ASSERT_TRUE(f.backOffice.up());

    f.app->GetBalance(QStringLiteral("1001"));
    EXPECT_TRUE(f.status().lastAnswer.isValid());
    ASSERT_TRUE(eventually([&] { return f.settledWith(2); }));
    EXPECT_EQ(f.count(kPayout), 1);
}

// ---------------------------------------------------------------- unknown outcome

namespace {
// Held for reconciliation: received once, unconfirmed, nothing waiting, and still so
// (and still not sent again) after a restart.
void expectHeldForReconciliation(OutboxFixture& f, const std::function<int()>& received, const QString& target)
{
    EXPECT_EQ(received(), 1);
    EXPECT_EQ(f.status().unconfirmed, 1);
    EXPECT_EQ(f.status().waiting, 0);
    const QList<Outbox::Record> held = f.app->outbox().unconfirmedRecords();
    ASSERT_EQ(held.size(), 1);
    EXPECT_TRUE(held.first().url.endsWith(target)) << held.first().url.toStdString();
    EXPECT_TRUE(f.log.join('\n').contains("unconfirmed")) << f.log.join('\n').toStdString();

    f.startApp();
    EXPECT_EQ(f.status().unconfirmed, 1);
    EXPECT_EQ(f.status().waiting, 0);
    EXPECT_EQ(received(), 1);

    ASSERT_TRUE(f.app->outbox().markReconciled(held.first().id));
    EXPECT_EQ(f.status().unconfirmed, 0);
    EXPECT_TRUE(f.app->outbox().unconfirmedRecords().isEmpty());
}
}  // namespace

TEST(OutboxTest, acceptedButNeverAnswered_notSentAgainAndHeldAsUnconfirmed)
{
    OutboxFixture f;
    // Longer than the play's 30-second time-out.
    f.backOffice.server()->setDelay(QStringLiteral("qel_addtrans.php"), 31000);
    f.app->AddTrans(QStringLiteral("1001"), QStringLiteral("1.00"), QStringLiteral("1"));

    // A later record is not held up by it.
    f.app->AddETicket(QStringLiteral("1001"), QStringLiteral("40"));
    EXPECT_EQ(f.count(kPayout), 1);
    expectHeldForReconciliation(f, [&] { return f.count(kPlay); }, kPlay);
}

TEST(OutboxTest, heldRecordWhoseConnectionDropsWithoutAReply_notSentAgain)
{
    OutboxFixture f;
    f.backOffice.down();
    f.app->AddETicket(QStringLiteral("1001"), QStringLiteral("40"));
    ASSERT_EQ(f.status().waiting, 1);

    int hungUpOn = 0;
    {
        HangUpServer hangUp(f.backOffice.port());
        ASSERT_TRUE(hangUp.listening());
        ASSERT_TRUE(eventually([&] { return f.status().unconfirmed == 1; }));
        hungUpOn = hangUp.requests();
    }
    ASSERT_TRUE(f.backOffice.up());
    // The next record goes straight out: the unconfirmed one is not waiting in front.
    f.app->AddTrans(QStringLiteral("1001"), QStringLiteral("1.00"), QStringLiteral("1"));
    EXPECT_EQ(f.backOffice.requests(), QStringList({kPlay}));
    expectHeldForReconciliation(f, [&] { return hungUpOn + f.count(kPayout); }, kPayout);
}

// ---------------------------------------------------------------- restart

TEST(OutboxTest, restartWhileBackOfficeDown_heldRecordsDeliveredOnceAfterwards)
{
    OutboxFixture f;
    f.backOffice.down();
    f.app->AddTrans(QStringLiteral("1001"), QStringLiteral("1.00"), QStringLiteral("1"));
    f.app->AddETicket(QStringLiteral("1001"), QStringLiteral("40"));
    f.app->StaffCardAction(QStringLiteral("23"), QStringLiteral("0"));

    f.startApp();
    EXPECT_EQ(f.status().waiting, 3);
    EXPECT_EQ(f.status().waitingETickets, 40);
    EXPECT_TRUE(f.app->outbox().durable());

    ASSERT_TRUE(f.backOffice.up());
    ASSERT_TRUE(eventually([&] { return f.settledWith(3); }));
    EXPECT_EQ(f.backOffice.requests(), QStringList({kPlay, kPayout, kStaffAction}));

    // And once only: a further restart finds nothing to send.
    f.startApp();
    EXPECT_EQ(f.status().waiting, 0);
    EXPECT_EQ(f.status().unconfirmed, 0);
}

// ---------------------------------------------------------------- bounds

namespace {
struct BoundCase {
    const char* name;
    int maxRecords;
    int maxETickets;
    // Records made while the back office is down; the bound is reached by record `reachedAt`.
    std::vector<std::function<void(CoreReader&)>> records;
    int reachedAt;
};

const BoundCase kBoundCases[] = {
    {"RecordCount", 3, 100000,
     {[](CoreReader& a) { a.AddTrans("2001", "1.00", "1"); }, [](CoreReader& a) { a.AddTrans("2002", "1.00", "1"); },
      [](CoreReader& a) { a.AddTrans("2003", "1.00", "1"); }, [](CoreReader& a) { a.AddTrans("2004", "1.00", "1"); }},
     2},
    {"ETicketValue", 100, 100,
     {[](CoreReader& a) { a.AddETicket("2001", "60"); }, [](CoreReader& a) { a.AddTrans("2002", "1.00", "1"); },
      [](CoreReader& a) { a.AddETicket("2003", "50"); }, [](CoreReader& a) { a.AddETicket("2004", "7"); }},
     2},
};
}  // namespace

class OutboxBoundTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(OutboxBoundTest, boundReached_gameOutOfServiceAndNothingLost)
{
    const BoundCase& c = GetParam();
    const int made = static_cast<int>(c.records.size());
    OutboxFixture f(600000, c.maxRecords, c.maxETickets);
    f.backOffice.down();
    for (int i = 0; i < made; ++i) {
        c.records[i](*f.app);
        const bool reached = i >= c.reachedAt;
        EXPECT_EQ(f.app->OutOfOrder, reached) << "after record " << i;
        EXPECT_EQ(f.outOfServiceCalls > 0, reached) << "after record " << i;
        EXPECT_EQ(f.app->outbox().overBounds(), reached) << "after record " << i;
    }
    EXPECT_EQ(f.status().waiting, made);
    EXPECT_TRUE(f.log.join('\n').contains("outbox full")) << f.log.join('\n').toStdString();

    // A restart over the bound keeps the game out of service.
    f.startApp();
    ASSERT_TRUE(eventually([&] { return f.outOfServiceCalls == 1; }));
    EXPECT_TRUE(f.app->OutOfOrder);

    // The back office is back and says the game is in order: while the records are
    // still on their way the game stays out of service; once they are in, it is back.
    ASSERT_TRUE(f.backOffice.up([](FixtureServer& server) {
        server.setReply("device_api.php", "<freeplay>0</freeplay><outoforder>0</outoforder>");
        server.hold("qel_addtrans.php");
        server.hold("qel_eticketwin.php");
    }));
    FixtureServer& server = *f.backOffice.server();
    f.app->DeviceStatusAPI(f.app->Device_Id);
    EXPECT_TRUE(f.app->OutOfOrder);

    server.releaseHeld();
    ASSERT_TRUE(eventually([&] { return f.settledWith(made + 1); }));
    const QStringList got = f.backOffice.requests().filter("bcode=");
    ASSERT_EQ(got.size(), made);
    for (int i = 0; i < made; ++i)
        EXPECT_TRUE(got[i].contains(QStringLiteral("bcode=%1&").arg(2001 + i))) << got[i].toStdString();
    EXPECT_FALSE(f.app->outbox().overBounds());
    f.app->DeviceStatusAPI(f.app->Device_Id);
    EXPECT_FALSE(f.app->OutOfOrder);
}

INSTANTIATE_TEST_SUITE_P(Bounds, OutboxBoundTest, ::testing::ValuesIn(kBoundCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- a reader that runs on

namespace {
int deliveredInStore(const QString& home)
{
    sqlite3* db = nullptr;
    int count = -1;
    if (sqlite3_open_v2((home + "/Pellindrow/outbox/outbox.sqlite").toUtf8().constData(), &db, SQLITE_OPEN_READONLY,
                        nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        const QByteArray sql = "SELECT COUNT(*) FROM records WHERE state=" + QByteArray::number(int(Outbox::Delivered));
        if (sqlite3_prepare_v2(db, sql.constData(), -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            count = sqlite3_column_int(s, 0);
        sqlite3_finalize(s);
    }
    RecordStore::close(db);
    return count;
}
}  // namespace

// A reader is restarted only when something goes wrong: delivered plays must not pile
// up in its store (and its memory) for as long as it runs.
TEST(OutboxTest, readerThatRunsOnWithoutRestart_keepsABoundedLookBackOfDeliveredRecords)
{
    OutboxFixture f;
    const int plays = Outbox::kDeliveredKept + 150;
    for (int i = 0; i < plays; ++i)
        f.app->AddTrans(QString::number(100000 + i), QStringLiteral("1.00"), QStringLiteral("1"));
    ASSERT_TRUE(eventually([&] { return f.settledWith(plays); }, 120000));
    const int delivered = deliveredInStore(f.home.path());
    // Pruned in steps, so the look back may run up to 100 records over.
    EXPECT_GE(delivered, Outbox::kDeliveredKept);
    EXPECT_LE(delivered, Outbox::kDeliveredKept + 100);
}

// ---------------------------------------------------------------- folding the log

namespace {
qint64 fileSize(const QString& path)
{
    return QFileInfo(path).size();
}
// Frames in a write-ahead log of 4 KB pages (a 32-byte header, 24 bytes a frame).
qint64 walFrames(const QString& wal)
{
    return std::max<qint64>(0, (fileSize(wal) - 32) / (4096 + 24));
}
}  // namespace

// Folding the log back into the file costs two syncs (tens of milliseconds on an SD
// card) under the store's lock: a play that came meanwhile would wait for them. The
// fold waits until no commit has come for a while; while the reader's time stands
// still, plays past the mark leave the file as it was, and a quiet spell folds it.
TEST(OutboxTest, logGrownPastItsMark_isFoldedOnceTheStoreIsQuietNotDuringPlays)
{
    struct ManualClockScope {
        ManualClock clock;
        ManualClockScope() { Clock::install(&clock); }
        ~ManualClockScope() { Clock::install(nullptr); }
    } time;
    OutboxFixture f;
    const QString file = f.home.path() + QStringLiteral("/Pellindrow/outbox/outbox.sqlite");
    const QString wal = file + QStringLiteral("-wal");
    int plays = 0;
    f.app->AddTrans(QString::number(100000 + plays++), QStringLiteral("1.00"), QStringLiteral("1"));
    const qint64 before = fileSize(file);
    // Well past the mark, so the sender has been woken by many commits over it.
    while (walFrames(wal) < Outbox::kCheckpointFrames + 200 && fileSize(file) == before && plays < 5000)
        f.app->AddTrans(QString::number(100000 + plays++), QStringLiteral("1.00"), QStringLiteral("1"));
    ASSERT_TRUE(eventually([&] { return f.settledWith(plays); }));
    ASSERT_EQ(fileSize(file), before) << "the log was folded while plays were coming (after " << plays << ")";
    ASSERT_GE(walFrames(wal), Outbox::kCheckpointFrames + 200);

    time.clock.advance(Outbox::kCheckpointQuietMs);
    EXPECT_TRUE(eventually([&] { return fileSize(file) > before; })) << "a quiet store's log was never folded";
}

// ---------------------------------------------------------------- signed requests

// A device that signs its requests sends no record unsigned, neither at once nor from
// the sender: a back office that checks proofs would answer it 403 before it looks at
// the record id. A start whose sender runs before the process has read its key waits
// for the key.
TEST(OutboxTest, deviceThatSigns_sendsNoRecordBeforeTheProcessKnowsItsKey)
{
    setRequestProofKey(std::nullopt);
    QTemporaryDir dir;
    std::mutex sentMutex;  // guards sent
    std::vector<std::pair<QString, bool>> sent;  // url, signed
    HttpReply applied;
    applied.status = 200;
    applied.idempotent = true;
    applied.body = QStringLiteral("<response><status>1</status></response>");
    const OutboxTransport transport = answeringWith(applied, [&](const QString& url) {
        std::lock_guard lock(sentMutex);
        sent.emplace_back(url, requestProofKey().has_value());
    });
    auto sentNow = [&] {
        std::lock_guard lock(sentMutex);
        return sent;
    };
    OutboxOptions options;
    options.folder = dir.filePath("outbox");
    options.retryFirstMs = 10;
    options.retryMaxMs = 50;
    options.signedRequests = true;
    Outbox outbox(options, transport);
    outbox.start();

    // Nothing waits: this one would go out at once, on the caller's thread.
    EXPECT_TRUE(outbox.submit("AddTrans", "http://bo/a", 30).neverSent);
    Outbox::Details later;
    later.queueOnly = true;
    outbox.submit("KioskPoints", "http://bo/b", 30, later);
    // The sender had its chance meanwhile.
    QTest::qWait(200);
    EXPECT_TRUE(sentNow().empty()) << "sent before the key was known";
    EXPECT_EQ(outbox.status().waiting, 2);

    // Looked for again at the sender's next pause.
    setRequestProofKey(RequestProofKey{"KIOSK-1", "0123456789abcdef0123456789abcdef"});
    EXPECT_TRUE(eventually([&] { return outbox.status().waiting == 0; }));
    const std::vector<std::pair<QString, bool>> expected{{"http://bo/a", true}, {"http://bo/b", true}};
    EXPECT_EQ(sentNow(), expected);
    setRequestProofKey(std::nullopt);
}

// ---------------------------------------------------------------- store unusable

TEST(OutboxStoreTest, storeThatCannotBeOpened_recordsAreRefusedAndItIsSaid)
{
    QTemporaryDir dir;
    QFile blocker(dir.filePath("not-a-folder"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    std::mutex sentMutex;  // guards sent
    QStringList sent;
    HttpReply ok;
    ok.status = 200;
    const OutboxTransport transport = answeringWith(ok, [&](const QString& url) {
        std::lock_guard lock(sentMutex);
        sent << url;
    });
    OutboxOptions options;
    options.folder = dir.filePath("not-a-folder/outbox");
    options.retryFirstMs = 10;
    options.retryMaxMs = 50;
    test::LogRecorder log;
    const QStringList& journal = log.lines;
    Outbox outbox(options, transport);
    QStringList bounds;
    QObject::connect(&outbox, &Outbox::boundReached, [&](const QString& why) { bounds << why; });
    outbox.start();
    EXPECT_FALSE(outbox.durable());
    EXPECT_TRUE(outbox.overBounds());
    EXPECT_TRUE(eventually([&] { return journal.join('\n').contains("records cannot be stored"); }))
        << journal.join('\n').toStdString();
    EXPECT_TRUE(eventually([&] { return !bounds.isEmpty(); }));

    // Nothing waits in memory: the record goes out without a copy and the journal
    // keeps its address.
    outbox.submit("AddTrans", "http://bo/a", 30);
    EXPECT_EQ(outbox.status().waiting, 0);
    EXPECT_TRUE(journal.join('\n').contains("sent without a copy: http://bo/a")) << journal.join('\n').toStdString();
    std::lock_guard lock(sentMutex);
    EXPECT_EQ(sent, QStringList({"http://bo/a"}));
}
