// The simulated game as the reader and the tests see it: coin pulses, ticket
// requests answered by notches, bursts, the write log, failure modes, the control
// protocol and its socket.

#include "SimGameLib.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace pellindrow::test {
namespace {

// Drives a simulated ticket game, loaded as a shared library, through functions looked up by name,
// and checks how it answers pin writes, burst requests, text commands and socket clients. A test
// writes levels to the coin and notch pins, then reads the request line, the counters or the write
// log to see what the game made of them. The game's state belongs to the library and not to a test
// object, so the fixture resets it before and after the body. Time is taken from the game's own
// clock, which also stamps the log, so waits and stamps can be compared directly.
constexpr int kCoin = SIMGAME_PIN_COIN;
constexpr int kNotch = SIMGAME_PIN_NOTCH;
constexpr int kRequest = SIMGAME_PIN_TICKET_REQUEST;
// The game's clock counts nanoseconds while gaps and pulse widths are given in milliseconds, so a
// 40 ms gap is compared as 40 * kMs = 40,000,000.
constexpr int64_t kMs = 1'000'000;

// The lib member opens the library when the fixture is constructed and closes it when the fixture
// is destroyed, so the handle is there for both SetUp and TearDown.
class SimGame : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without a handle the lookup yields null, and the reset below would call through it.
        ASSERT_TRUE(lib.isOpen());
        SIMGAME(lib, simgame_reset)();
    }
    void TearDown() override
    {
        // TearDown also runs after a fatal failure, and a test may have closed the library by
        // then; the reset is skipped in that case.
        if (lib.isOpen())
            SIMGAME(lib, simgame_reset)();
    }

    // The function is looked up again on each call and no pointer is kept, so these helpers still
    // work after a test closes and reopens lib.
    void write(int pin, int value) { SIMGAME(lib, digitalWrite)(pin, value); }
    int read(int pin) { return SIMGAME(lib, digitalRead)(pin); }
    // One complete notch pulse with no hold time between rise and fall. A test that needs a
    // minimum width has to write the two edges itself and wait in between.
    void notch()
    {
        write(kNotch, 1);
        write(kNotch, 0);
    }
    int64_t now() { return SIMGAME(lib, simgame_now_ns)(); }
    std::vector<simgame_write> writes()
    {
        auto copy = SIMGAME(lib, simgame_writes);
        // The first call passes no buffer and just learns the number of entries; the second fills
        // the vector. Nothing may write pins between the two: the return value is the full log
        // size, so a log that had grown would leave zeroed entries at the end.
        std::vector<simgame_write> out(copy(nullptr, 0));
        out.resize(copy(out.data(), out.size()));
        return out;
    }
    // Polls `pred` until it holds or `boundMs` of the game's clock have passed.
    template <typename Pred>
    bool waitUntil(Pred pred, int64_t boundMs = 10'000)
    {
        // The predicate is tested before the deadline, so a condition that already holds succeeds
        // without waiting. A false return means that the bound has passed, and callers assert on
        // it.
        const int64_t deadline = now() + boundMs * kMs;
        while (!pred()) {
            if (now() > deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

    SimGameLib lib;
};

// ---- Coin input ----

struct CoinCase {
    const char* name;
    int idle;
    // Written to the coin pin in this order. The rows begin with the idle level, like the reader's
    // set-up write.
    std::vector<int> levels;
    int pulses;
};

// GoogleTest finds this overload by argument type and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const CoinCase& c, std::ostream* os) { *os << c.name; }

class SimGameCoin : public SimGame, public ::testing::WithParamInterface<CoinCase> {};

TEST_P(SimGameCoin, countsMovesAwayFromIdleAndBack)
{
    const CoinCase& c = GetParam();
    // The idle level has to be set before the writes, because a pulse is a move away from it and
    // back. With idle 1 and levels 1, 0, 1, 0 the first write changes nothing, the next two make
    // one pulse, and the last leaves the line held, so the count is 1.
    SIMGAME(lib, simgame_set_coin_idle_level)(c.idle);
    for (int level : c.levels)
        write(kCoin, level);
    EXPECT_EQ(SIMGAME(lib, simgame_coin_pulses)(), c.pulses);
}

// The lambda at the end turns the case name into the test name, so names must be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    IdleLevels, SimGameCoin,
    ::testing::Values(
        CoinCase{"idleLow_threePulses", 0, {0, 1, 0, 1, 0, 1, 0}, 3},
        CoinCase{"idleHigh_threePulses", 1, {1, 0, 1, 0, 1, 0, 1}, 3},
        // The reader writing the idle level at set-up is no pulse.
        CoinCase{"idleHigh_setupWriteOnly", 1, {1}, 0},
        CoinCase{"idleLow_setupWriteOnly", 0, {0}, 0},
        // A pulse still held is not a coin yet.
        CoinCase{"idleHigh_lastPulseHeld", 1, {1, 0, 1, 0}, 1},
        CoinCase{"idleLow_repeatedLevels", 0, {0, 0, 1, 1, 1, 0, 0}, 1},
        // Any non-zero value drives the line high, as on the board.
        CoinCase{"idleLow_nonZeroIsHigh", 0, {0, 5, 0}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimGame, coinIdleLevel_putsTheLineAtRest)
{
    SIMGAME(lib, simgame_set_coin_idle_level)(1);
    // Nothing has been written to the pin yet: setting the idle level moves the line by itself.
    EXPECT_EQ(read(kCoin), 1);
    EXPECT_EQ(SIMGAME(lib, simgame_coin_idle_level)(), 1);
    SIMGAME(lib, simgame_reset)();
    EXPECT_EQ(SIMGAME(lib, simgame_coin_idle_level)(), 0);
    EXPECT_EQ(read(kCoin), 0);
}

// ---- Ticket dispenser ----

TEST_F(SimGame, payN_holdsRequestUntilNthNotchFalls)
{
    EXPECT_EQ(read(kRequest), 0);
    ASSERT_EQ(SIMGAME(lib, simgame_pay_tickets)(3), 0);
    // The request is up as soon as the call returns, so no polling is needed here, unlike for a
    // queued burst.
    EXPECT_EQ(read(kRequest), 1);
    notch();
    notch();
    EXPECT_EQ(read(kRequest), 1);
    // Three tickets asked for and two notches fallen leave one pending.
    EXPECT_EQ(SIMGAME(lib, simgame_tickets_pending)(), 1);

    // The last notch counts when it falls, not when it rises.
    write(kNotch, 1);
    EXPECT_EQ(read(kRequest), 1);
    write(kNotch, 0);
    EXPECT_EQ(read(kRequest), 0);
    EXPECT_EQ(SIMGAME(lib, simgame_ticket_line)(), 0);
    EXPECT_EQ(SIMGAME(lib, simgame_tickets_paid)(), 3);
    // A burst counts as paid once its last ticket is, so three notches make one burst.
    EXPECT_EQ(SIMGAME(lib, simgame_bursts_paid)(), 1);
    EXPECT_EQ(SIMGAME(lib, simgame_tickets_pending)(), 0);
}

TEST_F(SimGame, notchesNobodyAskedFor_areCountedButPayNothing)
{
    for (int i = 0; i < 6; ++i)
        notch();
    // Notches and paid tickets are separate counters: a notch raises the second one just while a
    // request is open.
    EXPECT_EQ(SIMGAME(lib, simgame_notches)(), 6);
    EXPECT_EQ(SIMGAME(lib, simgame_tickets_paid)(), 0);
    EXPECT_EQ(read(kRequest), 0);

    // And they are not credited against a later request.
    SIMGAME(lib, simgame_pay_tickets)(1);
    EXPECT_EQ(read(kRequest), 1);
}

TEST_F(SimGame, writesToTheRequestLine_doNotChangeIt)
{
    // The game alone drives this line. Both directions are tried: a 0 written while it is high,
    // then a 1 written while it is low.
    SIMGAME(lib, simgame_pay_tickets)(1);
    write(kRequest, 0);
    EXPECT_EQ(read(kRequest), 1);
    notch();
    write(kRequest, 1);
    EXPECT_EQ(read(kRequest), 0);
}

TEST_F(SimGame, payWhileRunning_extendsTheRequestWithoutAGap)
{
    SIMGAME(lib, simgame_pay_tickets)(2);
    notch();
    SIMGAME(lib, simgame_pay_tickets)(2);
    // One of the first two tickets is still owed when two more are added, so 1 + 2 = 3.
    EXPECT_EQ(SIMGAME(lib, simgame_tickets_pending)(), 3);
    notch();
    // This notch completed the first burst, yet the line stays up because the second still needs
    // two.
    EXPECT_EQ(read(kRequest), 1);
    notch();
    notch();
    EXPECT_EQ(read(kRequest), 0);
    EXPECT_EQ(SIMGAME(lib, simgame_tickets_paid)(), 4);
    EXPECT_EQ(SIMGAME(lib, simgame_bursts_paid)(), 2);
}

TEST_F(SimGame, queuedBurst_startsItsGapAfterThePreviousIsPaid)
{
    constexpr int kGapMs = 40;
    SIMGAME(lib, simgame_pay_tickets)(2);
    ASSERT_EQ(SIMGAME(lib, simgame_queue_tickets)(3, kGapMs), 0);
    // Tickets of a burst that has not started count as pending too: 2 running + 3 queued = 5.
    EXPECT_EQ(SIMGAME(lib, simgame_tickets_pending)(), 5);

    notch();
    notch();
    // The last logged write is the falling edge that paid the first burst, which is the moment the
    // gap starts to run.
    const int64_t firstPaid = writes().back().t_ns;
    EXPECT_EQ(read(kRequest), 0);
    EXPECT_EQ(SIMGAME(lib, simgame_tickets_pending)(), 3);

    ASSERT_TRUE(waitUntil([&] { return read(kRequest) == 1; }));
    // This is a lower bound alone, since a busy machine may notice the rise late; waitUntil
    // supplies the upper bound.
    EXPECT_GE(now() - firstPaid, kGapMs * kMs);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(read(kRequest), 1) << "ticket " << i;
        notch();
    }
    EXPECT_EQ(read(kRequest), 0);
    EXPECT_EQ(SIMGAME(lib, simgame_tickets_paid)(), 5);
    EXPECT_EQ(SIMGAME(lib, simgame_bursts_paid)(), 2);
}

TEST_F(SimGame, queuedBurstWithNothingRunning_waitsItsGapFromNow)
{
    // Stamped before the call, so the measured wait can't come out shorter than a gap that is
    // counted from the call.
    const int64_t queued = now();
    SIMGAME(lib, simgame_queue_tickets)(1, 30);
    ASSERT_TRUE(waitUntil([&] { return read(kRequest) == 1; }));
    EXPECT_GE(now() - queued, 30 * kMs);
}

TEST_F(SimGame, badBurstArguments_areRefusedAndChangeNothing)
{
    // A count of zero, a negative count and a negative gap are each refused with -1, and none of
    // them may leave a ticket pending or raise the line.
    EXPECT_EQ(SIMGAME(lib, simgame_pay_tickets)(0), -1);
    EXPECT_EQ(SIMGAME(lib, simgame_pay_tickets)(-2), -1);
    EXPECT_EQ(SIMGAME(lib, simgame_queue_tickets)(2, -1), -1);
    EXPECT_EQ(SIMGAME(lib, simgame_tickets_pending)(), 0);
    EXPECT_EQ(read(kRequest), 0);
}

// ---- Write log ----

TEST_F(SimGame, writeLog_holdsEveryWriteInOrderWithMonotonicStamps)
{
    const int64_t before = now();
    // The list includes a write to the request line, which the game ignores as a level, and pins
    // 99 and -3, which it does not use. All of them must still be logged with the values as given.
    const std::vector<std::pair<int, int>> sent = {
        {kCoin, 0}, {kCoin, 1}, {kCoin, 0}, {kNotch, 1}, {kNotch, 0}, {kRequest, 1}, {99, 1}, {-3, 0}};
    for (auto [pin, value] : sent)
        write(pin, value);
    const int64_t after = now();

    const std::vector<simgame_write> log = writes();
    ASSERT_EQ(log.size(), sent.size());
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].pin, sent[i].first) << i;
        EXPECT_EQ(log[i].value, sent[i].second) << i;
        // The first entry is compared with the time before sending and later ones with their
        // predecessor. Equal stamps are allowed, as two writes can fall on the same clock reading.
        EXPECT_GE(log[i].t_ns, i ? log[i - 1].t_ns : before) << i;
        EXPECT_LE(log[i].t_ns, after) << i;
    }

    // A short buffer gets the oldest entries and learns the full size.
    simgame_write two[2];
    // The return value is the full count of 8 although two entries fit, which is how a caller
    // notices that its buffer was short.
    EXPECT_EQ(SIMGAME(lib, simgame_writes)(two, 2), sent.size());
    EXPECT_EQ(two[1].pin, kCoin);
    EXPECT_EQ(two[1].value, 1);
}

TEST_F(SimGame, writeLog_showsPulseWidths)
{
    write(kCoin, 1);
    // Taken after the write, so it is no earlier than the logged rise. Waiting 5 ms from here
    // therefore guarantees a logged width of at least 5 ms.
    const int64_t rise = now();
    ASSERT_TRUE(waitUntil([&] { return now() - rise >= 5 * kMs; }));
    write(kCoin, 0);
    const std::vector<simgame_write> log = writes();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_GE(log[1].t_ns - log[0].t_ns, 5 * kMs);
}

// ---- Set-up, pin modes and failure modes ----

TEST_F(SimGame, setupAndPinModes_areRecorded)
{
    // -1 stands for a pin whose mode has not been set since the reset; the last check gets the
    // same answer for a pin number out of range.
    EXPECT_EQ(SIMGAME(lib, simgame_pin_mode)(kCoin), -1);
    EXPECT_EQ(SIMGAME(lib, wiringPiSetupGpio)(), 0);
    SIMGAME(lib, pinMode)(kCoin, 1);
    SIMGAME(lib, pinMode)(kNotch, 1);
    SIMGAME(lib, pinMode)(kRequest, 0);
    EXPECT_EQ(SIMGAME(lib, simgame_setup_calls)(), 1);
    EXPECT_EQ(SIMGAME(lib, simgame_pin_mode)(kCoin), 1);
    EXPECT_EQ(SIMGAME(lib, simgame_pin_mode)(kNotch), 1);
    EXPECT_EQ(SIMGAME(lib, simgame_pin_mode)(kRequest), 0);
    EXPECT_EQ(SIMGAME(lib, simgame_pin_mode)(1000), -1);
}

TEST_F(SimGame, failSetup_makesSetupReportAnError)
{
    SIMGAME(lib, simgame_fail_setup)(1);
    EXPECT_EQ(SIMGAME(lib, wiringPiSetupGpio)(), -1);
    SIMGAME(lib, simgame_fail_setup)(0);
    EXPECT_EQ(SIMGAME(lib, wiringPiSetupGpio)(), 0);
    // The failed call is counted as well as the successful one.
    EXPECT_EQ(SIMGAME(lib, simgame_setup_calls)(), 2);

    // The game still works after a failed set-up: the reader does not look.
    SIMGAME(lib, simgame_fail_setup)(1);
    SIMGAME(lib, wiringPiSetupGpio)();
    write(kCoin, 1);
    write(kCoin, 0);
    EXPECT_EQ(SIMGAME(lib, simgame_coin_pulses)(), 1);
}

TEST_F(SimGame, minPulseWidth_missesShortNotchesAndKeepsAsking)
{
    SIMGAME(lib, simgame_set_min_pulse_ms)(kNotch, 5);
    SIMGAME(lib, simgame_pay_tickets)(1);
    notch();
    // A pulse below the minimum goes to the missed count and not to the notches, so the ticket is
    // still owed and the request stays up.
    EXPECT_EQ(SIMGAME(lib, simgame_missed_pulses)(kNotch), 1);
    EXPECT_EQ(SIMGAME(lib, simgame_notches)(), 0);
    EXPECT_EQ(read(kRequest), 1);

    write(kNotch, 1);
    const int64_t rise = now();
    ASSERT_TRUE(waitUntil([&] { return now() - rise >= 5 * kMs; }));
    write(kNotch, 0);
    EXPECT_EQ(SIMGAME(lib, simgame_notches)(), 1);
    EXPECT_EQ(read(kRequest), 0);
}

TEST_F(SimGame, minPulseWidth_onCoinLineMissesShortPulses)
{
    // A full second leaves ample margin, so two writes in a row are too short even on a slow
    // machine.
    SIMGAME(lib, simgame_set_min_pulse_ms)(kCoin, 1000);
    write(kCoin, 1);
    write(kCoin, 0);
    EXPECT_EQ(SIMGAME(lib, simgame_coin_pulses)(), 0);
    EXPECT_EQ(SIMGAME(lib, simgame_missed_pulses)(kCoin), 1);
}

// Opens the library, calls one function and closes it again, as the reader does.
template <typename Fn, typename... Args>
auto callOnce(const char* name, Args... args)
{
    // dlopen counts its users, so this opens and closes the library for real just when no other
    // handle to it is held. The calling test closes the fixture's handle first for that reason.
    void* h = dlopen(simGamePath().c_str(), RTLD_NOW);
    EXPECT_NE(h, nullptr) << dlerror();
    auto fn = reinterpret_cast<Fn>(dlsym(h, name));
    EXPECT_NE(fn, nullptr) << name;
    // A void result can't be stored, so that branch returns 0 instead. In the other branch the
    // result is copied before dlclose, after which fn must not be called.
    if constexpr (std::is_void_v<decltype(fn(args...))>) {
        fn(args...);
        dlclose(h);
        return 0;
    } else {
        const auto result = fn(args...);
        dlclose(h);
        return result;
    }
}

// The reader opens and closes the library around each call; the game must not
// forget what it saw in between.
TEST_F(SimGame, stateSurvivesReaderStyleOpenAndCloseAroundEachCall)
{
    // Drops the fixture's handle. From here to lib.open() the helpers and SIMGAME can't be used,
    // as their lookups would find nothing.
    lib.close();
    callOnce<decltype(&::simgame_pay_tickets)>("simgame_pay_tickets", 1);
    callOnce<decltype(&::digitalWrite)>("digitalWrite", kCoin, 1);
    callOnce<decltype(&::digitalWrite)>("digitalWrite", kCoin, 0);
    EXPECT_EQ(callOnce<decltype(&::digitalRead)>("digitalRead", kRequest), 1);
    callOnce<decltype(&::digitalWrite)>("digitalWrite", kNotch, 1);
    callOnce<decltype(&::digitalWrite)>("digitalWrite", kNotch, 0);

    lib.open();
    EXPECT_EQ(SIMGAME(lib, simgame_coin_pulses)(), 1);
    EXPECT_EQ(SIMGAME(lib, simgame_tickets_paid)(), 1);
    // Two coin writes and two notch writes. Paying tickets and reading a pin leave no log entry.
    EXPECT_EQ(writes().size(), 4u);
}

// ---- Control protocol ----

struct CommandCase {
    const char* name;
    const char* line;
    // Compared with the start of the reply alone, so the wording after "error" is free to change.
    const char* replyPrefix;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class SimGameCommand : public SimGame, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(SimGameCommand, answersEveryLine)
{
    char reply[512];
    SIMGAME(lib, simgame_command)(GetParam().line, reply, sizeof reply);
    // rfind with position 0 can match at the very start and nowhere else, which makes it a
    // starts-with test.
    EXPECT_EQ(std::string(reply).rfind(GetParam().replyPrefix, 0), 0u) << reply;
}

// A number must be a complete token in range: "3x" and a value too large to hold are errors and
// are not cut down to something usable. Extra spaces between and around words are accepted.
INSTANTIATE_TEST_SUITE_P(
    Lines, SimGameCommand,
    ::testing::Values(CommandCase{"win", "win 3", "ok"},
                      CommandCase{"winAfter", "win 2 after 3000", "ok"},
                      CommandCase{"status", "status", "ok coins=0 "},
                      CommandCase{"coinIdle", "coin-idle 1", "ok"},
                      CommandCase{"failSetup", "fail-setup on", "ok"},
                      CommandCase{"minPulse", "min-pulse 17 20", "ok"},
                      CommandCase{"reset", "reset", "ok"},
                      CommandCase{"help", "help", "ok commands:"},
                      CommandCase{"extraSpaces", "  win   1 ", "ok"},
                      CommandCase{"winZero", "win 0", "error"},
                      CommandCase{"winNegative", "win -4", "error"},
                      CommandCase{"winText", "win three", "error"},
                      CommandCase{"winTrailing", "win 3x", "error"},
                      CommandCase{"winHuge", "win 99999999999999999999", "error"},
                      CommandCase{"afterMissingGap", "win 2 after", "error"},
                      CommandCase{"coinIdleTwo", "coin-idle 2", "error"},
                      CommandCase{"minPulseOtherPin", "min-pulse 27 5", "error"},
                      CommandCase{"unknown", "jackpot", "error"},
                      CommandCase{"empty", "", "error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimGame, commands_actOnTheGame)
{
    char reply[512];
    // The pointer may be kept here because lib stays open for the whole test.
    auto command = SIMGAME(lib, simgame_command);
    command("win 2", reply, sizeof reply);
    command("coin-idle 1", reply, sizeof reply);
    command("fail-setup on", reply, sizeof reply);
    EXPECT_EQ(read(kRequest), 1);
    EXPECT_EQ(SIMGAME(lib, wiringPiSetupGpio)(), -1);
    // The idle level is now 1, so going to 0 and back to 1 is one coin pulse.
    write(kCoin, 0);
    write(kCoin, 1);
    notch();
    command("status", reply, sizeof reply);
    // One notch against two tickets gives tickets_paid=1 and pending=1, with the line still up and
    // no burst finished. The failed set-up counts as one call, and writes=4 is two coin and two
    // notch edges; the commands add none.
    EXPECT_STREQ(reply,
                 "ok coins=1 notches=1 tickets_paid=1 pending=1 bursts_paid=0 line=1 coin_idle=1 "
                 "coin_level=1 notch_level=0 setup_calls=1 writes=4");
    // A bad command changes nothing.
    command("win 0", reply, sizeof reply);
    EXPECT_EQ(SIMGAME(lib, simgame_tickets_pending)(), 1);
    command("reset", reply, sizeof reply);
    EXPECT_EQ(read(kRequest), 0);
    EXPECT_EQ(SIMGAME(lib, simgame_coin_pulses)(), 0);
}

TEST_F(SimGame, command_truncatesToTheCallersBuffer)
{
    char reply[4];
    const size_t n = SIMGAME(lib, simgame_command)("help", reply, sizeof reply);
    // Four bytes hold three characters and the terminator, so "ok commands:" is cut to "ok ". The
    // return value is the length stored, not the length of the full reply.
    EXPECT_EQ(n, 3u);
    EXPECT_STREQ(reply, "ok ");
}

// A client of the control socket: sends lines, reads one reply line per line.
class ControlClient {
public:
    explicit ControlClient(const std::string& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // A path too long for sun_path is cut here but still terminated, so tests have to use a
        // short one.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~ControlClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    // The assertion ends this method alone; the calling test runs on after a failed or partial
    // write.
    void send(const std::string& text) { ASSERT_EQ(::write(fd_, text.data(), text.size()), ssize_t(text.size())); }
    // One reply line, or "" when the server closed the connection.
    std::string line()
    {
        size_t nl;
        // One read may bring several replies or part of one. Bytes after the newline stay in
        // buffer_ for the next call, so two replies that arrive together are still returned one at
        // a time. The read blocks until the server answers or closes.
        while ((nl = buffer_.find('\n')) == std::string::npos) {
            char buf[256];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0)
                return {};
            buffer_.append(buf, size_t(n));
        }
        std::string out = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return out;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

// Adds a socket path in a temporary directory of its own, so tests can't meet each other's socket
// files. The server is started by the tests themselves, since some need it to be refused.
class SimGameSocket : public SimGame {
protected:
    void SetUp() override
    {
        SimGame::SetUp();
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("game.sock").toStdString();
    }
    void TearDown() override
    {
        // Serving ends before the reset and before the library handle is closed. The call is also
        // made when no server is running, as after a refused start.
        SIMGAME(lib, simgame_stop_serving)();
        SimGame::TearDown();
    }
    QTemporaryDir dir;
    std::string path;
};

TEST_F(SimGameSocket, servesLineCommandsToSeveralClients)
{
    ASSERT_EQ(SIMGAME(lib, simgame_serve)(path.c_str()), 0);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask covers the permission bits of group and others, all of which must be clear.
    EXPECT_EQ(st.st_mode & 0077, 0u) << "socket open to other users";

    ControlClient a(path);
    ControlClient b(path);
    ASSERT_TRUE(a.connected());
    ASSERT_TRUE(b.connected());
    // Two commands in one write, and one split across writes.
    a.send("win 2\nstatus\n");
    EXPECT_EQ(a.line(), "ok");
    const std::string status = a.line();
    // The spaces on both sides match the whole field, so pending=20 would not pass.
    EXPECT_NE(status.find(" pending=2 "), std::string::npos) << status;
    EXPECT_NE(status.find(" line=1 "), std::string::npos) << status;
    // The unfinished "wi" has to be kept for this connection until "n 1" completes it to "win 1".
    // The carriage return before the newline is not part of the command.
    b.send("bogus\nwi");
    EXPECT_EQ(b.line().rfind("error", 0), 0u);
    b.send("n 1\r\n");
    EXPECT_EQ(b.line(), "ok");
    // Both clients act on the same game as the direct calls: 2 from one and 1 from the other.
    // Their replies have been read by now, so both commands have been carried out.
    EXPECT_EQ(SIMGAME(lib, simgame_tickets_pending)(), 3);
}

TEST_F(SimGameSocket, overlongLine_closesThatConnectionOnly)
{
    ASSERT_EQ(SIMGAME(lib, simgame_serve)(path.c_str()), 0);
    ControlClient bad(path);
    ControlClient good(path);
    // No newline is sent, so the server has to give up on length alone and not wait for the line
    // to end.
    bad.send(std::string(1000, 'x'));
    EXPECT_EQ(bad.line(), "error line too long");
    // line() returns an empty string once the connection is closed, which is what is expected
    // after the error reply.
    EXPECT_EQ(bad.line(), "");
    good.send("status\n");
    EXPECT_EQ(good.line().rfind("ok coins=0", 0), 0u);
}

TEST_F(SimGameSocket, stopRemovesTheSocketAndAllowsServingAgain)
{
    ASSERT_EQ(SIMGAME(lib, simgame_serve)(path.c_str()), 0);
    // One server at a time: a second start is refused while the first is running.
    EXPECT_EQ(SIMGAME(lib, simgame_serve)(path.c_str()), -1) << "second server started";
    SIMGAME(lib, simgame_stop_serving)();
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    EXPECT_FALSE(ControlClient(path).connected());

    // A stale socket file from a crashed game is replaced.
    ASSERT_EQ(SIMGAME(lib, simgame_serve)(path.c_str()), 0);
    ControlClient c(path);
    ASSERT_TRUE(c.connected());
    c.send("status\n");
    EXPECT_EQ(c.line().rfind("ok ", 0), 0u);
}

TEST_F(SimGameSocket, refusesToReplaceAFileThatIsNoSocket)
{
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("keep me", f);
    std::fclose(f);
    // An existing regular file must make the start fail and still be a regular file afterwards.
    EXPECT_EQ(SIMGAME(lib, simgame_serve)(path.c_str()), -1);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // 200 characters do not fit a Unix socket address, so the path must be refused and not
    // shortened to a different one.
    EXPECT_EQ(SIMGAME(lib, simgame_serve)(std::string(200, 'a').c_str()), -1);
}

}  // namespace
}  // namespace pellindrow::test
