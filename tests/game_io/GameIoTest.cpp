// The game's lines through the simulated game, on both ways to the pins (the wiringPi
// library and libgpiod on the character device): the pin map set up when the main
// window opens, coin pulse trains read back from the game's time-stamped writes, and
// a GPIO library, chip or line that cannot be had.

#include "game_io/GameLines.h"
#include "game_io/Gpio.h"
#include "game_io/PulseEngine.h"
#include "base/TextValues.h"
#include "screens/MainWindow.h"
#include "simulators/game/SimGame.h"
#include "tests/support/CapturedStderr.h"
#include "tests/support/ReaderFixture.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <unistd.h>

using namespace pellindrow;
using pellindrow::test::CapturedStderr;
using pellindrow::test::ReaderFixture;
using pellindrow::sim::SimGame;

namespace {

constexpr std::int64_t kMs = 1'000'000;

using GPIO::Backend;

std::string backendName(Backend b)
{
    return b == Backend::Gpiod ? "gpiod" : "wiringPi";
}

// The settings of a reader on `backend`, the simulated game standing in for its library.
void useSimulatedGame(SettingsFile& file, Backend backend, const QString& chip = QStringLiteral("/dev/gpiochip0"))
{
    file.gpioBackend = backend == Backend::Gpiod ? QStringLiteral("gpiod") : QStringLiteral("wiringpi");
    file.gpioLibrary = SimGame::path();
    file.gpiodLibrary = SimGame::gpiodPath();
    file.gpioChip = chip;
}

struct GameFixture : ReaderFixture {
    explicit GameFixture(Backend backend = Backend::WiringPi)
        : game(backend == Backend::Gpiod ? SimGame::gpiodPath() : SimGame::path())
    {
        // Lines a gpiod chip of an earlier test still holds are handed back first.
        GPIO::UseLibrary(SimGame::path());
        useSimulatedGame(app->file, backend);
    }
    ~GameFixture()
    {
        EXPECT_TRUE(PulseEngine::instance().waitIdle(60000));
        app.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Gives one coin-up as the card flow's deferred call does and waits for its pulses.
    void coinUp()
    {
        MainScreen::CoinUp(*app, app.get());
        ASSERT_TRUE(PulseEngine::instance().waitIdle(60000));
    }
    SimGame game;
};

}  // namespace

// ---- pin map ----

class SetUpGpioTest : public ::testing::TestWithParam<bool> {};

TEST_P(SetUpGpioTest, pinsTakeTheirModesAndTheCoinLineItsIdleLevel)
{
    const bool reverse = GetParam();
    GameFixture f;
    f.app->CoinReverse = reverse;
    GameLines::SetUpGPIO(*f.app);
    EXPECT_EQ(f.game.setupCalls(), 1);
    EXPECT_EQ(f.game.pinMode(4), 1);
    EXPECT_EQ(f.game.pinMode(17), 1);
    EXPECT_EQ(f.game.pinMode(27), 0);
    const auto writes = f.game.writes();
    ASSERT_EQ(writes.size(), 1u) << "only the coin line gets a level; the notch line none";
    EXPECT_EQ(writes[0].pin, 4);
    EXPECT_EQ(writes[0].value, reverse ? 1 : 0);

    GameLines::GameOff(*f.app);
    EXPECT_EQ(f.game.pinLevel(4), reverse ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(CoinReverse, SetUpGpioTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("reversed") : std::string("normal"); });

// ---- coin pulse trains ----

struct TrainCase {
    const char* name;
    const char* coinPulse;
    const char* coinSpeed;
    bool reverse;
    int pulses;
};

class CoinTrainTest : public ::testing::TestWithParam<std::tuple<Backend, TrainCase>> {};

TEST_P(CoinTrainTest, pulsesOfTheConfiguredCountLevelWidthAndPause)
{
    const auto& [backend, c] = GetParam();
    GameFixture f(backend);
    f.app->CoinPulse = QString::fromLatin1(c.coinPulse);
    f.app->CoinSpeed = QString::fromLatin1(c.coinSpeed);
    f.app->CoinReverse = c.reverse;
    f.game.setCoinIdleLevel(c.reverse ? 1 : 0);
    // A coin input that ignores anything shorter than 120 ms, as a filtered one does.
    f.game.setMinPulseMs(4, 120);
    GameLines::SetUpGPIO(*f.app);
    const size_t setupWrites = f.game.writesTo(4).size();

    f.coinUp();

    const auto all = f.game.writesTo(4);
    const std::vector<simgame_write> w(all.begin() + static_cast<std::ptrdiff_t>(setupWrites), all.end());
    ASSERT_EQ(w.size(), static_cast<size_t>(2 * c.pulses));
    const int pulseLevel = c.reverse ? 0 : 1;
    const std::int64_t pause = QString::fromLatin1(c.coinSpeed).toDouble() > 0
                                   ? static_cast<std::int64_t>(QString::fromLatin1(c.coinSpeed).toDouble())
                                   : 0;
    for (int i = 0; i < c.pulses; ++i) {
        const simgame_write& on = w[2 * i];
        const simgame_write& off = w[2 * i + 1];
        EXPECT_EQ(on.value, pulseLevel) << "pulse " << i;
        EXPECT_EQ(off.value, 1 - pulseLevel) << "pulse " << i;
        // Deadlines are absolute, so an edge is never early: a pulse is at least its
        // width and a pause at least its length (lateness is the benchmark's matter).
        EXPECT_GE(off.t_ns - on.t_ns, 125 * kMs) << "width of pulse " << i;
        if (i + 1 < c.pulses) {
            EXPECT_GE(w[2 * i + 2].t_ns - off.t_ns, pause * kMs) << "pause after pulse " << i;
        }
    }
    EXPECT_EQ(f.game.coinPulses(), c.pulses);
    EXPECT_EQ(f.game.missedPulses(4), 0);
    EXPECT_EQ(f.game.pinLevel(4), c.reverse ? 1 : 0) << "the line rests at its idle level";
}

const TrainCase kTrains[] = {
    {"FourWithPause", "4", "100", false, 4},
    {"FourWithPauseReversed", "4", "100", true, 4},
    {"WholePartOnly", "2.5", "0", false, 2},
    {"PauseNotANumber", "2", "fast", false, 2},
    {"NegativePause", "2", "-50", true, 2},
    {"Zero", "0", "0", false, 0},
    {"Negative", "-3", "0", false, 0},
    {"Empty", "", "0", false, 0},
};

INSTANTIATE_TEST_SUITE_P(Settings, CoinTrainTest,
                         ::testing::Combine(::testing::Values(Backend::WiringPi, Backend::Gpiod), ::testing::ValuesIn(kTrains)),
                         [](const auto& info) {
                             return backendName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

TEST(CoinUpTest, returnsAtOnceWhileThePulsesRunOnTheirOwnThread)
{
    GameFixture f;
    f.app->CoinPulse = QStringLiteral("3");
    f.app->CoinSpeed = QStringLiteral("500");
    GameLines::SetUpGPIO(*f.app);
    MainScreen::CoinUp(*f.app, f.app.get());
    // 1.9 s of pulses are still ahead when the call returns.
    EXPECT_GT(PulseEngine::instance().pending(), 0);
    EXPECT_LT(f.game.coinPulses(), 3);
    ASSERT_TRUE(PulseEngine::instance().waitIdle(60000));
    EXPECT_EQ(f.game.coinPulses(), 3);
}

TEST(CoinUpTest, trainsSubmittedTogetherRunOneAfterTheOtherEachComplete)
{
    GameFixture f;
    f.app->CoinPulse = QStringLiteral("2");
    GameLines::SetUpGPIO(*f.app);
    const size_t setupWrites = f.game.writesTo(4).size();
    for (int i = 0; i < 3; ++i)
        MainScreen::CoinUp(*f.app, f.app.get());
    ASSERT_TRUE(PulseEngine::instance().waitIdle(60000));
    const auto all = f.game.writesTo(4);
    ASSERT_EQ(all.size() - setupWrites, 12u);
    for (size_t i = setupWrites; i < all.size(); ++i)
        EXPECT_EQ(all[i].value, (i - setupWrites) % 2 == 0 ? 1 : 0);
    EXPECT_EQ(f.game.coinPulses(), 6);
}

TEST(NotchTrainTest, ninetyPercentHighTenPercentLowCutToWholeMilliseconds)
{
    const std::pair<double, std::pair<int, int>> cases[] = {
        {340, {306, 34}}, {240, {216, 24}}, {170, {153, 17}}, {50, {45, 5}}, {35, {31, 3}}};
    for (const auto& [period, expected] : cases) {
        const PulseTrain t = GameLines::NotchTrain(period);
        EXPECT_EQ(t.pin, 17);
        EXPECT_EQ(t.activeLevel, 1);
        EXPECT_EQ(t.idleLevel, 0);
        EXPECT_EQ(t.count, 1);
        EXPECT_EQ(t.activeNs, expected.first * kMs) << period;
        EXPECT_EQ(t.restNs, expected.second * kMs) << period;
    }
}

// One notch at each ticket speed, read back from the game's write log: the line goes
// high, then low, each level held at least its share of the period, and the call
// returns only once the low phase has passed (the game has had its time to react).
TEST(NotchTest, eachSpeedHighThenLowNeverShorterThanAsked)
{
    GameFixture f;
    GameLines::SetUpGPIO(*f.app);
    const std::pair<const char*, std::pair<int, int>> speeds[] = {
        {"340", {306, 34}}, {"240", {216, 24}}, {"170", {153, 17}}, {"50", {45, 5}}};
    for (const auto& [speed, phases] : speeds) {
        SCOPED_TRACE(speed);
        f.app->TicketSpeed = QString::fromLatin1(speed);
        const size_t before = f.game.writesTo(17).size();
        const int notches = f.game.notches();
        ASSERT_TRUE(MainScreen::PulseNotch(numericValue(f.app->TicketSpeed)));
        const std::int64_t returned = PulseEngine::nowNs();
        const auto all = f.game.writesTo(17);
        ASSERT_EQ(all.size() - before, 2u);
        const simgame_write& high = all[before];
        const simgame_write& low = all[before + 1];
        EXPECT_EQ(high.value, 1);
        EXPECT_EQ(low.value, 0);
        EXPECT_GE(low.t_ns - high.t_ns, phases.first * kMs);
        EXPECT_GE(returned - low.t_ns, phases.second * kMs);
        EXPECT_EQ(f.game.notches(), notches + 1);
    }
}

// The counting task and a ticket advance may ask for notches at the same moment; the
// game must still see whole notches, one after the other.
TEST(NotchTest, notchesFromTwoThreadsAtOnceNeverInterleave)
{
    GameFixture f;
    GameLines::SetUpGPIO(*f.app);
    f.game.setMinPulseMs(17, 4);
    const size_t before = f.game.writesTo(17).size();
    auto burst = [] {
        for (int i = 0; i < 10; ++i)
            GameLines::Notch(10);
    };
    std::thread other(burst);
    burst();
    other.join();
    const auto all = f.game.writesTo(17);
    ASSERT_EQ(all.size() - before, 40u);
    for (size_t i = before; i < all.size(); ++i) {
        EXPECT_EQ(all[i].value, (i - before) % 2 == 0 ? 1 : 0) << "write " << i - before;
        if ((i - before) % 2 == 1) {
            EXPECT_GE(all[i].t_ns - all[i - 1].t_ns, 9 * kMs) << "high phase of notch " << (i - before) / 2;
        }
    }
    EXPECT_EQ(f.game.notches(), 20);
    EXPECT_EQ(f.game.missedPulses(17), 0);
}

// ---- the library missing ----

TEST(GpioLibraryTest, missingLibraryEndsTheOpeningAndIsShownOnceNamingFunctionAndLibrary)
{
    GameFixture f;
    QTemporaryDir dir;
    const QString missing = dir.path() + QStringLiteral("/libwiringPi.so");
    f.app->file.gpioLibrary = missing;
    CapturedStderr err;

    MainWindow* w = f.app->ShowMainWindow();
    ASSERT_NE(w, nullptr);
    const QString log = w->log().text();
    const QString expected = QStringLiteral("GPIO failure: function wiringPiSetupGpio not found in library ") + missing;
    EXPECT_EQ(log.count(expected), 1) << log.toStdString();
    // The opening ended at the pins: no timers started, no screen chosen.
    EXPECT_FALSE(w->MainStatusCheckTimer.isRunning());
    EXPECT_FALSE(w->CheckingForTicketsTimer.isRunning());
    EXPECT_FALSE(f.app->Showing_Main);
    // A game that cannot be credited is not charged for.
    f.server.setReply("qel_getbalanceanddisableeticket.php",
                      "<balance>5.00</balance><disableeticket>0</disableeticket><livecard>1</livecard>");
    w->BarcodeTextField->setText(QStringLiteral("1234567"));
    w->EnterPressedButton->click();
    EXPECT_TRUE(f.server.requests().filter(QStringLiteral("qel_addtrans.php")).isEmpty());
    EXPECT_TRUE(f.app->Showing_PleaseWait);

    // The same failure again is not repeated; a coin-up fails on its own function, once.
    f.app->CloseMainWindow();
    f.app->ShowMainWindow();
    MainScreen::CoinUp(*f.app, f.app.get());
    MainScreen::CoinUp(*f.app, f.app.get());
    ASSERT_TRUE(PulseEngine::instance().waitIdle(60000));
    f.clock.advance(0);  // the pulse thread's report reaches the log through the main loop
    QCoreApplication::sendPostedEvents();
    f.clock.advance(0);
    const QString log2 = f.app->mainWindow()->log().text();
    EXPECT_EQ(log2.count(expected), 0) << "a fresh window's log; the failure was shown already";
    EXPECT_EQ(log2.count(QStringLiteral("GPIO failure: function digitalWrite not found in library ") + missing), 1)
        << log2.toStdString();
    EXPECT_EQ(f.game.coinPulses(), 0);

    err.restore();
    const QString stderrText = err.text();
    EXPECT_EQ(stderrText.count(QStringLiteral("function wiringPiSetupGpio not found in library ") + missing), 1)
        << stderrText.toStdString();
    EXPECT_EQ(stderrText.count(QStringLiteral("function digitalWrite not found in library ") + missing), 1);

    // The library turns up: the next call loads it and the game gets its coins.
    ASSERT_TRUE(QFile::link(SimGame::path(), missing));
    f.app->CoinPulse = QStringLiteral("2");
    MainScreen::CoinUp(*f.app, f.app.get());
    ASSERT_TRUE(PulseEngine::instance().waitIdle(60000));
    EXPECT_EQ(f.game.coinPulses(), 2);
}

TEST(GpioLibraryTest, libraryWithoutTheFunctionsFailsNamingTheFunction)
{
    GameFixture f;
    f.app->file.gpioLibrary = QStringLiteral("libm.so.6");
    try {
        GameLines::SetUpGPIO(*f.app);
        FAIL() << "expected a GPIO failure";
    } catch (const GpioUnavailable& failure) {
        EXPECT_EQ(failure.function(), QStringLiteral("wiringPiSetupGpio"));
        EXPECT_EQ(failure.library(), QStringLiteral("libm.so.6"));
        EXPECT_FALSE(failure.detail().isEmpty());
    }
    EXPECT_EQ(f.game.setupCalls(), 0);
}
