// The kiosk link over a real serial line: Qt SerialPort on the reader's side, the
// simulated kiosk on the master side of a pseudo-terminal, real time.

#include "SimKiosk.h"
#include "kiosk/KioskSession.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace pellindrow;
using sim::KioskBehaviour;
using sim::SimKiosk;

namespace {

// The protocol's news, dropped: these tests read what the link returns.
class QuietElautHost : public Elaut::Host {
public:
    void log(const QString&) override {}
    void offline(int) override {}
    void restartPollsLater(int) override {}
    QString loadJustCleared() override { return {}; }
    bool keepJustCleared(const QString&) override { return true; }
};

class KioskPty : public ::testing::Test {
protected:
    QTemporaryDir dir;
    SimKiosk kiosk{dir.filePath("ttyKIOSK")};
    QuietElautHost host;
    KioskLink link{makeSerialElautLine(kiosk.devicePath()), host};
};

TEST_F(KioskPty, enableOverThePty_isAnsweredAndFiled)
{
    ASSERT_TRUE(kiosk.ok());
    const QByteArray reply = link.call([](Elaut& e) { return e.Enable(); });
    EXPECT_TRUE(reply.startsWith("A3E=1")) << reply.constData();
    EXPECT_TRUE(kiosk.machine().enabled());
    EXPECT_EQ(kiosk.machine().counters().badFrames, 0);
}

TEST_F(KioskPty, portIsSetTo19200Baud8N1WithoutFlowControl)
{
    // The simulator's own settings are the opposite, so the reader's must be what is seen.
    ASSERT_TRUE(link.call([](Elaut& e) { return e.line().open(); }));
    const auto l = kiosk.lineSettings();
    EXPECT_EQ(l.baud, 19200);
    EXPECT_EQ(l.dataBits, 8);
    EXPECT_FALSE(l.parity);
    EXPECT_FALSE(l.twoStopBits);
    EXPECT_FALSE(l.hardwareFlow);
    EXPECT_FALSE(l.softwareFlow);
}

TEST_F(KioskPty, openingAnOpenPort_succeeds_whileTheDeviceIsThere_andFailsOnceItHasGone)
{
    EXPECT_TRUE(link.call([](Elaut& e) { return e.line().open(); }));
    EXPECT_TRUE(link.call([](Elaut& e) { return e.line().open(); }));
    kiosk.vanish();
    EXPECT_FALSE(link.call([](Elaut& e) { return e.line().open(); }));
    EXPECT_EQ(link.call([](Elaut& e) { return e.Status(); }), QByteArray());
    EXPECT_EQ(link.ErrorPass(), 2);  // the open and the time-out

    kiosk.comeBack();
    kiosk.machine().win(9);
    const QByteArray reply = link.call([](Elaut& e) { return e.Status(); });
    EXPECT_EQ(elaut::statusPoints(reply), QByteArray("9"));

    // Gone and back between two exchanges: the next exchange finds the new device.
    kiosk.vanish();
    kiosk.comeBack();
    EXPECT_FALSE(link.call([](Elaut& e) { return e.Enable(); }).isEmpty());
}

TEST_F(KioskPty, twoRepliesInOneBurst_theStatusWaitsInVain_andTheLastReplyIsFiled)
{
    kiosk.setBehaviour(KioskBehaviour::TwoRepliesInOneBurst);
    EXPECT_EQ(link.call([](Elaut& e) { return e.Status(); }), QByteArray());
    EXPECT_TRUE(link.call([](Elaut& e) { return e.LastDisable; }).startsWith("A3D=1"));
    EXPECT_EQ(link.ErrorPass(), 1);
}

class NullHost : public KioskHost {
public:
    void log(const QString&) override {}
    void showMessage(const QString&) override {}
    void showOutOfOrderScreen() override {}
    void showKioskPleaseWaitScreen() override {}
    void showMainWindow() override {}
    void startPleaseWaitTimer() override {}
    void setStatusLoopPeriod(int) override {}
    QString eTicketBalance() const override { return "0"; }
    void setETicketBalance(const QString&) override {}
    QString eTicketBarcode() const override { return "NOT_BEEN_SWIPED"; }
    void unbindCards() override {}
    bool outOfOrder() const override { return false; }
    void takeOutOfOrder() override {}
    qint64 recordPoints(const QString&, const QString&) override { return 0; }
    QString answerFor(qint64) override { return {}; }
    bool pointsCleared(qint64, bool, const QString&) override { return true; }
    void pointsLeft(qint64) override {}
    QString loadJustCleared() override { return {}; }
    bool keepJustCleared(const QString&) override { return true; }
};

// The enable timer on the main thread and the counting task's polls on its own thread
// at the same time: every exchange gets its own reply, no frame arrives mangled.
TEST(KioskRace, enableTimerAndCountingTaskPolls_neverInterleaveOnTheWire)
{
    QTemporaryDir dir;
    SimKiosk kiosk(dir.filePath("ttyKIOSK"));
    ASSERT_TRUE(kiosk.ok());
    kiosk.machine().win(5);
    NullHost host;
    KioskSession session(host, makeSerialElautLine(kiosk.devicePath()));
    session.ElautEnableTimer.setPeriod(2);
    session.ElautKioskStart();

    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::atomic<int> polls{0};
    // Polls go on until the enable timer has had 20 exchanges in between them.
    std::thread countingTask([&] {
        while (polls < 150 || (kiosk.machine().counters().enables < 20 && polls < 20000)) {
            if (session.GetPoints("5") != "5")
                ++wrong;
            ++polls;
        }
        done = true;
    });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    countingTask.join();
    session.ElautKioskShutDown();
    session.waitIdle();

    const auto c = kiosk.machine().counters();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(session.ErrorPass(), 0);
    EXPECT_EQ(c.badFrames, 0);
    EXPECT_EQ(c.statuses, polls.load());
    EXPECT_GE(c.enables, 20);  // the enable timer really ran alongside
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
