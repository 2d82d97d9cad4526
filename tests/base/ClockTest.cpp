/*
 * Checks Timer and callLater against a ManualClock, whose time moves when a test calls advance or
 * waitTicks. The fixture installs its clock before each test body, so timers made there run on it,
 * and removes it afterwards. Tests step to just before a due time, then over it, to pin the exact
 * moment of firing. The file has its own main because a Qt application object must exist while the
 * tests run.
 */
#include "base/Clock.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

using namespace pellindrow;

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::install(&clock); }
    // Uninstalls before the `clock` member is destroyed, so no pointer to a dead clock stays
    // installed.
    void TearDown() override { Clock::install(nullptr); }
    ManualClock clock;
};

TEST_F(ClockTest, newTimerIsEnabledButOffAndNeverFires)
{
    Timer t(100);
    int fired = 0;
    QObject::connect(&t, &Timer::action, [&] { ++fired; });
    EXPECT_TRUE(t.enabled());
    EXPECT_EQ(t.mode(), Timer::Mode::Off);
    clock.advance(1000);
    EXPECT_EQ(fired, 0);
}

TEST_F(ClockTest, singleFiresOnceThenTurnsItselfOff)
{
    Timer t(1700);
    int fired = 0;
    QObject::connect(&t, &Timer::action, [&] { ++fired; });
    t.start(Timer::Mode::Single);
    clock.advance(1699);
    EXPECT_EQ(fired, 0);
    clock.advance(1);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(t.mode(), Timer::Mode::Off);
    clock.advance(10000);
    EXPECT_EQ(fired, 1);
}

TEST_F(ClockTest, multipleFiresEveryPeriodUntilStopped)
{
    Timer t(500);
    int fired = 0;
    // Stops the timer from inside its own action. The 5000 below would hold ten periods of 500, so
    // a count of 3 shows that stop takes effect within the same advance.
    QObject::connect(&t, &Timer::action, [&] {
        if (++fired == 3)
            t.stop();
    });
    t.start(Timer::Mode::Multiple);
    clock.advance(5000);
    EXPECT_EQ(fired, 3);
    EXPECT_FALSE(t.enabled());
    EXPECT_EQ(t.mode(), Timer::Mode::Off);
}

TEST_F(ClockTest, resetRestartsTheFullPeriod)
{
    Timer t(4000);
    int fired = 0;
    QObject::connect(&t, &Timer::action, [&] { ++fired; });
    t.start(Timer::Mode::Single);
    clock.advance(3000);
    t.reset();
    // 3000 had passed before the reset. Without it the timer would fire 1000 into this step; with
    // it, it fires at 3000 + 4000 = 7000.
    clock.advance(3999);
    EXPECT_EQ(fired, 0);
    clock.advance(1);
    EXPECT_EQ(fired, 1);
}

TEST_F(ClockTest, disabledTimerKeepsItsModeButDoesNotFire)
{
    Timer t(100);
    int fired = 0;
    QObject::connect(&t, &Timer::action, [&] { ++fired; });
    t.start(Timer::Mode::Multiple);
    t.setEnabled(false);
    clock.advance(1000);
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(t.mode(), Timer::Mode::Multiple);
    t.setEnabled(true);
    // One firing, not eleven: the ten periods that passed while disabled are not made up.
    clock.advance(100);
    EXPECT_EQ(fired, 1);
}

TEST_F(ClockTest, periodChangeWhileRunningCountsFromNow)
{
    Timer t(120000);
    int fired = 0;
    QObject::connect(&t, &Timer::action, [&] { ++fired; });
    t.start(Timer::Mode::Multiple);
    clock.advance(60000);
    // Half of the old period has passed and counts for nothing: 1500 from here gives 1500 / 500 =
    // 3 firings.
    t.setPeriod(500);
    clock.advance(1500);
    EXPECT_EQ(fired, 3);
}

TEST_F(ClockTest, deferredCallsRunOnceInTimeOrder)
{
    std::vector<int> order;
    callLater(750, [&] { order.push_back(750); });
    callLater(50, [&] { order.push_back(50); });
    // Also due at 750; 751 is only its label. Calls due at the same moment must run in the order
    // they were made.
    callLater(750, [&] { order.push_back(751); });
    clock.advance(749);
    EXPECT_EQ(order, std::vector<int>({50}));
    clock.advance(1);
    EXPECT_EQ(order, std::vector<int>({50, 750, 751}));
    clock.advance(5000);
    EXPECT_EQ(order.size(), 3u);
}

TEST_F(ClockTest, deferredCallIsDroppedWhenItsContextIsGone)
{
    int ran = 0;
    auto* context = new QObject;
    callLater(10, [&] { ++ran; }, context);
    delete context;
    clock.advance(100);
    EXPECT_EQ(ran, 0);
}

TEST_F(ClockTest, timerDestroyedBeforeItFiresIsForgotten)
{
    int fired = 0;
    {
        Timer t(100);
        QObject::connect(&t, &Timer::action, [&] { ++fired; });
        t.start(Timer::Mode::Single);
    }
    clock.advance(1000);
    EXPECT_EQ(fired, 0);
    // Destroying the timer must also take its alarm off the clock, not just leave it without
    // effect.
    EXPECT_EQ(clock.pendingAlarms(), 0);
}

TEST_F(ClockTest, waitTicksMovesTheTickCounterWithoutFiringTimers)
{
    Timer t(1000);
    int fired = 0;
    QObject::connect(&t, &Timer::action, [&] { ++fired; });
    t.start(Timer::Mode::Single);
    const qint64 start = clock.ticks();
    clock.waitTicks(240);
    EXPECT_GE(clock.ticks() - start, 240);
    EXPECT_EQ(fired, 0) << "no events are handled during the wait";
    // Moves no time, but handles what the wait made overdue.
    clock.advance(0);
    EXPECT_EQ(fired, 1) << "the overdue timer fires at the next turn";
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
