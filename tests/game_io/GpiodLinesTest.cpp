// The game's lines on the kernel's GPIO character device (the gpiod way), with the
// simulated game standing in for libgpiod.so.2: how the lines are requested, read and
// pulsed, and what keeps the reader from them. Core only, so it also runs on a board's
// architecture under the emulator.

#include "base/Settings.h"
#include "game_io/GameLines.h"
#include "game_io/Gpio.h"
#include "simulators/game/SimGame.h"
#include "tests/support/CapturedStderr.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

using namespace pellindrow;
using pellindrow::sim::SimGame;
using pellindrow::test::CapturedStderr;

namespace {

// A reader's settings on the gpiod way, the simulated game standing in for libgpiod.
struct GpiodFixture {
    GpiodFixture()
    {
        // Lines a chip of an earlier test still holds are handed back first.
        GPIO::UseLibrary(SimGame::path());
        app->file.gpioBackend = QStringLiteral("gpiod");
        app->file.gpiodLibrary = SimGame::gpiodPath();
        app->file.gpioChip = QStringLiteral("/dev/gpiochip0");
    }
    ~GpiodFixture() { GPIO::UseLibrary(SimGame::path()); }
    SimGame game{SimGame::gpiodPath()};
    std::unique_ptr<Settings> app = std::make_unique<Settings>();
};

}  // namespace

// On the character device every line is requested under the reader's name from the
// chip the settings name. An output is requested at its idle level: a coin line
// requested low and then set high (a reversed game) would have given the game a coin.
class SetUpGpiodTest : public ::testing::TestWithParam<bool> {};

TEST_P(SetUpGpiodTest, linesRequestedUnderTheReadersNameOutputsNeverLeaveTheirIdleLevel)
{
    const bool reverse = GetParam();
    GpiodFixture f;
    f.app->file.gpioChip = QStringLiteral("/dev/gpiochip4");
    f.app->CoinReverse = reverse;
    f.game.setCoinIdleLevel(reverse ? 1 : 0);
    GameLines::SetUpGPIO(*f.app);

    EXPECT_EQ(f.game.chipPath(), "/dev/gpiochip4");
    EXPECT_EQ(f.game.setupCalls(), 1);
    const std::pair<int, int> requests[] = {
        {4, SIMGAME_LINE_OUTPUT}, {17, SIMGAME_LINE_OUTPUT}, {27, SIMGAME_LINE_BOTH_EDGES}};
    for (const auto& [pin, request] : requests) {
        EXPECT_EQ(f.game.lineRequest(pin), request) << "line " << pin;
        EXPECT_EQ(f.game.lineConsumer(pin), "pellindrow") << "line " << pin;
    }
    for (const simgame_write& w : f.game.writes()) {
        const int idle = w.pin == 4 ? (reverse ? 1 : 0) : 0;
        EXPECT_EQ(w.value, idle) << "line " << w.pin << " left its idle level";
    }
    EXPECT_EQ(f.game.coinPulses(), 0);
    EXPECT_EQ(f.game.notches(), 0);

    // Every opening of the main window sets the pins up again: the lines this reader
    // holds already are kept as they are, neither asked for a second time (the kernel
    // says busy) nor let go and taken again (a freed line is an input for that moment,
    // and the game sees a floating coin line).
    std::map<int, int> granted;
    for (int pin : {4, 17, 27})
        granted[pin] = f.game.lineRequests(pin);
    EXPECT_NO_THROW(GameLines::SetUpGPIO(*f.app));
    EXPECT_NO_THROW(GameLines::SetUpGPIO(*f.app));
    for (const auto& [pin, before] : granted)
        EXPECT_EQ(f.game.lineRequests(pin), before) << "line " << pin << " requested again";
    EXPECT_EQ(f.game.chipsOpen(), 1);
    EXPECT_EQ(f.game.lineRequest(4), SIMGAME_LINE_OUTPUT);
    EXPECT_EQ(f.game.coinPulses(), 0);

    // Another way to the pins chosen: the chip is closed and its lines are free again.
    GPIO::UseLibrary(SimGame::path());
    EXPECT_EQ(f.game.chipsOpen(), 0);
    EXPECT_EQ(f.game.lineRequest(4), SIMGAME_LINE_FREE);
    EXPECT_EQ(f.game.lineRequest(27), SIMGAME_LINE_FREE);
}

INSTANTIATE_TEST_SUITE_P(CoinReverse, SetUpGpiodTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("reversed") : std::string("normal"); });

// The counting task's loop on the character device: the request line is read as the
// game drives it and every notch is one ticket paid.
TEST(GpiodTicketTest, requestLineReadAndEveryNotchPaysATicket)
{
    GpiodFixture f;
    GameLines::SetUpGPIO(*f.app);
    EXPECT_EQ(GPIO::DigitalRead(GPIO::TicketRequestPin), 0);
    f.game.payTickets(3);
    int notches = 0;
    while (GPIO::DigitalRead(GPIO::TicketRequestPin) == 1 && notches < 10) {
        ASSERT_TRUE(GameLines::Notch(10));
        ++notches;
    }
    EXPECT_EQ(notches, 3);
    EXPECT_EQ(f.game.ticketsPaid(), 3);
    EXPECT_EQ(f.game.pinLevel(17), 0);
}

// A reader that dies mid-notch leaves the notch line high; its count was not kept yet,
// so that notch belongs to the next one given. The next reader takes the line as it is:
// taken low it would fall at the request, and the game would take a ticket that no
// count holds.
TEST(GpiodTicketTest, notchLineLeftHighByAReaderThatDied_isTakenHighAndFallsOnlyWithTheNextNotch)
{
    GpiodFixture f;
    GameLines::SetUpGPIO(*f.app);
    f.game.payTickets(2);
    GPIO::DigitalWrite(GPIO::NotchPin, GPIO::High);
    // The reader dies: its chip is closed and its lines are the kernel's again, the
    // notch line still high.
    GPIO::UseLibrary(SimGame::path());
    ASSERT_EQ(f.game.lineRequest(17), SIMGAME_LINE_FREE);
    ASSERT_EQ(f.game.pinLevel(17), 1);

    GPIO::Use(GPIO::Backend::Gpiod, f.app->file.gpiodLibrary, f.app->file.gpioChip);
    GameLines::SetUpGPIO(*f.app);
    EXPECT_EQ(f.game.lineRequest(17), SIMGAME_LINE_OUTPUT);
    EXPECT_EQ(f.game.pinLevel(17), 1);
    EXPECT_EQ(f.game.ticketsPaid(), 0);
    EXPECT_EQ(f.game.ticketLine(), 1);

    // The next notch given (its count kept while the line is high) pays that ticket,
    // and the one after it the second: one ticket per notch counted.
    ASSERT_TRUE(GameLines::Notch(10));
    EXPECT_EQ(f.game.ticketsPaid(), 1);
    ASSERT_TRUE(GameLines::Notch(10));
    EXPECT_EQ(f.game.ticketsPaid(), 2);
    EXPECT_EQ(f.game.ticketLine(), 0);
    EXPECT_EQ(f.game.pinLevel(17), 0);
}

// What keeps the reader from the lines on the character device, each failure naming
// the call and the library or device, as the technician needs to mend it.
TEST(GpiodFailureTest, eachWayTheLinesCannotBeHadNamesTheCallAndWhere)
{
    QTemporaryDir dir;
    const QString missing = dir.path() + QStringLiteral("/libgpiod.so.2");
    const struct {
        const char* name;
        QString library;
        std::function<void(SimGame&)> fault;
        const char* function;
        QString where;
        const char* detail;
    } cases[] = {
        {"library missing", missing, {}, "gpiod_chip_open", missing, "No such file"},
        {"library without the calls", QStringLiteral("libm.so.6"), {}, "gpiod_chip_open",
         QStringLiteral("libm.so.6"), "undefined symbol"},
        {"chip missing", SimGame::gpiodPath(), [](SimGame& g) { g.failSetupOn(); }, "gpiod_chip_open",
         QStringLiteral("/dev/gpiochip0"), "No such file or directory"},
        {"coin line held by another program", SimGame::gpiodPath(), [](SimGame& g) { g.holdLineElsewhere(4, true); },
         "gpiod_line_request_output", QStringLiteral("/dev/gpiochip0 line 4"), "busy"},
        {"request line held by another program", SimGame::gpiodPath(),
         [](SimGame& g) { g.holdLineElsewhere(27, true); }, "gpiod_line_request_both_edges_events",
         QStringLiteral("/dev/gpiochip0 line 27"), "busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GpiodFixture f;
        f.app->file.gpiodLibrary = c.library;
        if (c.fault)
            c.fault(f.game);
        try {
            GameLines::SetUpGPIO(*f.app);
            ADD_FAILURE() << "expected a GPIO failure";
        } catch (const GpioUnavailable& failure) {
            EXPECT_EQ(failure.function(), QLatin1String(c.function));
            EXPECT_EQ(failure.library(), c.where);
            EXPECT_TRUE(failure.detail().contains(QLatin1String(c.detail), Qt::CaseInsensitive))
                << failure.detail().toStdString();
        }
        f.game.holdLineElsewhere(4, false);
        f.game.holdLineElsewhere(27, false);
    }
}

// A failure on the device is shown as one, not as a function missing from a library.
TEST(GpiodFailureTest, chipThatCannotBeOpenedIsReportedOnceAsAFailedCall)
{
    GpiodFixture f;
    f.game.failSetupOn();
    CapturedStderr err;
    for (int i = 0; i < 2; ++i)
        GPIO::Guarded(QStringLiteral("the opening of the main window"), [&] { GameLines::SetUpGPIO(*f.app); });
    err.restore();
    const QString text = err.text();
    EXPECT_EQ(text.count(QStringLiteral("GPIO failure: gpiod_chip_open failed on /dev/gpiochip0; the opening of the "
                                        "main window stopped (No such file or directory)")),
              1)
        << text.toStdString();
}

// Debian's own libgpiod takes the calls as the reader declares them: on this machine,
// which has no GPIO chip, it answers the chip's absence, not a missing function.
TEST(GpiodFailureTest, debiansLibgpiodAnswersTheReadersCalls)
{
    GpiodFixture f;
    f.app->file.gpiodLibrary = QStringLiteral(PELLINDROW_DEBIAN_LIBGPIOD);
    f.app->file.gpioChip = QStringLiteral("/nonexistent/gpiochip0");
    try {
        GameLines::SetUpGPIO(*f.app);
        FAIL() << "expected the chip to be missing";
    } catch (const GpioUnavailable& failure) {
        EXPECT_TRUE(failure.isRefusal()) << failure.message().toStdString() << ": " << failure.detail().toStdString();
        EXPECT_EQ(failure.function(), QStringLiteral("gpiod_chip_open"));
        EXPECT_EQ(failure.library(), QStringLiteral("/nonexistent/gpiochip0"));
    }
}
