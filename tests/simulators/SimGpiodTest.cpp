// The simulated game as libgpiod.so.2: the rules of the kernel's character device that
// the reader's gpiod tests rely on. A stand-in laxer than the kernel would let a reader
// pass that a board refuses (a line asked for twice, a value set without a request).

#include "simulators/game/SimGame.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <dlfcn.h>

namespace {

using pellindrow::sim::SimGame;

// The calls as the reader declares them (its objects are opaque).
struct Gpiod {
    Gpiod() : handle(dlopen(SimGame::gpiodPath().toLocal8Bit().constData(), RTLD_NOW)) {}
    ~Gpiod() { dlclose(handle); }
    // The cast checks nothing, so F must match the C signature of the named function exactly. A
    // name the library lacks is reported as a failure that shows the name.
    template <typename F>
    F fn(const char* name)
    {
        void* p = dlsym(handle, name);
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<F>(p);
    }
    void* open(const char* path) { return fn<void* (*)(const char*)>("gpiod_chip_open")(path); }
    void close(void* chip) { fn<void (*)(void*)>("gpiod_chip_close")(chip); }
    void* line(void* chip, unsigned offset) { return fn<void* (*)(void*, unsigned)>("gpiod_chip_get_line")(chip, offset); }
    int output(void* line, int level) { return fn<int (*)(void*, const char*, int)>("gpiod_line_request_output")(line, "test", level); }
    int edges(void* line) { return fn<int (*)(void*, const char*)>("gpiod_line_request_both_edges_events")(line, "test"); }
    int set(void* line, int v) { return fn<int (*)(void*, int)>("gpiod_line_set_value")(line, v); }
    int get(void* line) { return fn<int (*)(void*)>("gpiod_line_get_value")(line); }
    void release(void* line) { fn<void (*)(void*)>("gpiod_line_release")(line); }
    void* handle;
};

// Member order matters: game is built first and destroyed last, and g must exist before chip is
// opened through it. The destructor body runs before any member goes, so the chip is closed while
// the library's handle is still open.
struct SimGpiodTest : ::testing::Test {
    SimGame game{SimGame::gpiodPath()};
    Gpiod g;
    void* chip = g.open("/dev/gpiochip0");
    ~SimGpiodTest() override
    {
        if (chip)
            g.close(chip);
    }
};

TEST_F(SimGpiodTest, aLineHeldByOneRequestIsBusyForAnotherUntilReleased)
{
    ASSERT_NE(chip, nullptr);
    void* coin = g.line(chip, 4);
    ASSERT_EQ(g.output(coin, 0), 0);
    // Cleared first, so that EBUSY can only come from the refused second request.
    errno = 0;
    EXPECT_EQ(g.output(coin, 0), -1);
    EXPECT_EQ(errno, EBUSY);
    // A request of the other kind is refused as well, so it is the line that is held and not just
    // its output role.
    EXPECT_EQ(g.edges(coin), -1);
    g.release(coin);
    EXPECT_EQ(game.lineRequest(4), SIMGAME_LINE_FREE);
    EXPECT_EQ(g.edges(coin), 0);
    EXPECT_EQ(game.lineRequest(4), SIMGAME_LINE_BOTH_EDGES);
    EXPECT_EQ(game.lineConsumer(4), "test");
}

TEST_F(SimGpiodTest, valuesOnlyThroughARequestAndOutputsOnlyWhenRequestedSo)
{
    void* notch = g.line(chip, 17);
    void* request = g.line(chip, 27);
    const struct {
        const char* name;
        int result;
    } refused[] = {
        {"set without a request", g.set(notch, 1)},
        {"get without a request", g.get(request)},
        {"set on an input", (g.edges(request), g.set(request, 1))},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.result, -1);
    }
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(game.notches(), 0);
}

TEST_F(SimGpiodTest, anOutputTakesItsFirstLevelAtTheRequestAndTheRequestLineReadsTheGame)
{
    void* coin = g.line(chip, 4);
    void* request = g.line(chip, 27);
    // With an idle level of 1, the request's first level of 1 leaves the coin line at rest. The
    // later 0 and then 1 make exactly one pulse.
    game.setCoinIdleLevel(1);
    ASSERT_EQ(g.output(coin, 1), 0);
    ASSERT_EQ(g.edges(request), 0);
    // Taken before the sets below, so the single entry is the level given with the output request;
    // the edge request writes nothing.
    const auto writes = game.writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].pin, 4);
    EXPECT_EQ(writes[0].value, 1);
    EXPECT_EQ(game.pinMode(4), 1);
    EXPECT_EQ(game.pinMode(27), 0);
    EXPECT_EQ(g.get(request), 0);
    game.payTickets(1);
    EXPECT_EQ(g.get(request), 1);
    EXPECT_EQ(g.set(coin, 0), 0);
    EXPECT_EQ(g.set(coin, 1), 0);
    EXPECT_EQ(game.coinPulses(), 1);
}

TEST_F(SimGpiodTest, closingTheChipFreesItsLinesAndAChipThatCannotBeOpenedSaysSo)
{
    // Neither line is released by hand, so closing the chip is what has to free both.
    ASSERT_EQ(g.output(g.line(chip, 4), 0), 0);
    ASSERT_EQ(g.edges(g.line(chip, 27)), 0);
    EXPECT_EQ(game.chipsOpen(), 1);
    g.close(chip);
    // Keeps the fixture's destructor from closing the same chip a second time.
    chip = nullptr;
    EXPECT_EQ(game.chipsOpen(), 0);
    EXPECT_EQ(game.lineRequest(4), SIMGAME_LINE_FREE);
    EXPECT_EQ(game.lineRequest(27), SIMGAME_LINE_FREE);

    game.failSetupOn();
    errno = 0;
    EXPECT_EQ(g.open("/dev/gpiochip0"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
