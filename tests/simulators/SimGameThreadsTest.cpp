// The reader drives the game from its counting thread while tests and the control
// channel look at it from another: nothing may be lost or torn between them.

#include "SimGameLib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace pellindrow::test {
namespace {

constexpr int64_t kMs = 1'000'000;

TEST(SimGameThreads, readerThreadPaysEveryBurstWhileMainThreadWatches)
{
    SimGameLib lib;
    ASSERT_TRUE(lib.isOpen());
    SIMGAME(lib, simgame_reset)();
    auto now = SIMGAME(lib, simgame_now_ns);
    auto paid = SIMGAME(lib, simgame_tickets_paid);

    constexpr int kBursts = 40;
    constexpr int kCoinPulses = 200;
    int total = 0;
    for (int i = 0; i < kBursts; ++i)
        total += 1 + i % 5;

    const int64_t deadline = now() + 30'000 * kMs;
    std::atomic<bool> timedOut{false};

    // The reader: answers every request with a notch, and pulses the coin line.
    std::thread reader([&] {
        auto write = SIMGAME(lib, digitalWrite);
        auto read = SIMGAME(lib, digitalRead);
        SIMGAME(lib, wiringPiSetupGpio)();
        SIMGAME(lib, pinMode)(SIMGAME_PIN_COIN, 1);
        int coins = 0;
        while (paid() < total || coins < kCoinPulses) {
            if (now() > deadline) {
                timedOut = true;
                return;
            }
            if (coins < kCoinPulses) {
                write(SIMGAME_PIN_COIN, 1);
                write(SIMGAME_PIN_COIN, 0);
                ++coins;
            }
            if (read(SIMGAME_PIN_TICKET_REQUEST) == 1) {
                write(SIMGAME_PIN_NOTCH, 1);
                write(SIMGAME_PIN_NOTCH, 0);
            } else {
                std::this_thread::yield();
            }
        }
    });

    // The controller: asks for bursts and reads everything back meanwhile.
    char reply[512];
    std::vector<simgame_write> log(4096);
    for (int i = 0; i < kBursts; ++i) {
        ASSERT_EQ(SIMGAME(lib, simgame_pay_tickets)(1 + i % 5), 0);
        SIMGAME(lib, simgame_command)("status", reply, sizeof reply);
        SIMGAME(lib, simgame_writes)(log.data(), log.size());
        SIMGAME(lib, simgame_ticket_line)();
        SIMGAME(lib, simgame_coin_pulses)();
    }
    reader.join();
    ASSERT_FALSE(timedOut) << "reader did not finish: paid " << paid() << " of " << total;

    EXPECT_EQ(paid(), total);
    EXPECT_EQ(SIMGAME(lib, simgame_notches)(), total);
    EXPECT_EQ(SIMGAME(lib, simgame_bursts_paid)(), kBursts);
    EXPECT_EQ(SIMGAME(lib, simgame_tickets_pending)(), 0);
    EXPECT_EQ(SIMGAME(lib, simgame_coin_pulses)(), kCoinPulses);

    const size_t n = SIMGAME(lib, simgame_writes)(nullptr, 0);
    EXPECT_EQ(n, size_t(2 * total + 2 * kCoinPulses));
    log.resize(n);
    SIMGAME(lib, simgame_writes)(log.data(), log.size());
    for (size_t i = 1; i < log.size(); ++i)
        ASSERT_GE(log[i].t_ns, log[i - 1].t_ns) << "entry " << i;
    SIMGAME(lib, simgame_reset)();
}

}  // namespace
}  // namespace pellindrow::test
