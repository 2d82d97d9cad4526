// How far each coin pulse edge lands from its deadline, on an idle machine and with
// every core kept busy by spinning threads, through each way to the pins in one run:
// the wiringPi library and libgpiod on the character device (the simulated game
// stands in for both). Edges are read back from the game's time-stamped writes (the
// moment the library was called). Beside each figure stands the floor: a bare
// clock_nanosleep loop on the same deadlines and priority, which is as close as any
// thread of this machine gets.
//
//   bench_coin_pulses [pulses per run (default 100)] [pause ms (default 25)]

#include "bench/Figures.h"
#include "game_io/GameLines.h"
#include "game_io/Gpio.h"
#include "game_io/PulseEngine.h"
#include "simulators/game/SimGame.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <ctime>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

using namespace pellindrow;

namespace {

using bench::Figures;
using bench::figures;

// onEngine: the reader's own path (the engine's thread, real-time when granted);
// otherwise the same deadlines kept by a thread of normal priority, as on a board that
// grants the reader no real-time priority.
std::vector<double> runOnce(void* game, int pulses, int pauseMs, bool onEngine = true)
{
    auto reset = reinterpret_cast<void (*)()>(dlsym(game, "simgame_reset"));
    auto writes = reinterpret_cast<size_t (*)(simgame_write*, size_t)>(dlsym(game, "simgame_writes"));
    reset();

    PulseTrain train;
    train.pin = GPIO::CoinPin;
    train.activeLevel = 1;
    train.idleLevel = 0;
    train.count = pulses;
    train.activeNs = GameLines::CoinPulseWidthMs * 1'000'000LL;
    train.restNs = pauseMs * 1'000'000LL;
    train.purpose = "benchmark";

    PulseResult result;
    if (onEngine) {
        std::promise<PulseResult> done;
        PulseEngine::instance().submit(train, [&done](const PulseResult& r) { done.set_value(r); }, true);
        result = done.get_future().get();
    } else {
        std::thread([&] { result = PulseEngine::run(train, true); }).join();
    }
    if (!result.completed) {
        std::fprintf(stderr, "pulse train failed\n");
        std::exit(1);
    }
    std::vector<simgame_write> log(writes(nullptr, 0));
    log.resize(writes(log.data(), log.size()));
    std::vector<double> deviationUs;
    size_t k = 0;
    for (const simgame_write& w : log) {
        if (w.pin != GPIO::CoinPin || k >= result.edgeTargetsNs.size())
            continue;
        deviationUs.push_back(static_cast<double>(w.t_ns - result.edgeTargetsNs[k++]) / 1000.0);
    }
    return deviationUs;
}

// The floor: a thread that does nothing but sleep to the same absolute deadlines
// (125 ms, then the pause, per pulse), at the engine's real-time priority or at
// normal priority; the deviation is its wake-up time minus the deadline.
std::vector<double> bareLoop(int pulses, int pauseMs, bool realTime)
{
    std::vector<double> deviationUs;
    deviationUs.reserve(static_cast<size_t>(pulses) * 2);
    std::thread([&] {
        if (realTime) {
            sched_param param{};
            param.sched_priority = 50;
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        }
        std::int64_t deadline = PulseEngine::nowNs();
        for (int i = 0; i < pulses; ++i) {
            for (std::int64_t hold : {GameLines::CoinPulseWidthMs * 1'000'000LL, pauseMs * 1'000'000LL}) {
                deadline += hold;
                timespec ts{static_cast<time_t>(deadline / 1'000'000'000), static_cast<long>(deadline % 1'000'000'000)};
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
                }
                deviationUs.push_back(static_cast<double>(PulseEngine::nowNs() - deadline) / 1000.0);
            }
        }
    }).join();
    return deviationUs;
}

void print(const char* label, const std::vector<double>& us)
{
    const Figures f = figures(us);
    std::printf("%-52s edges %5zu   p50 %9.1f us   p99 %9.1f us   max %9.1f us\n", label, us.size(), f.p50, f.p99,
                f.max);
}

// Loads the simulated game of `backend` and points the reader's GPIO module at it,
// the coin line set up as the reader sets it up.
void* useBackend(GPIO::Backend backend)
{
    const QString library = backend == GPIO::Backend::Gpiod ? sim::SimGame::gpiodPath() : sim::SimGame::path();
    void* game = dlopen(library.toLocal8Bit().constData(), RTLD_NOW);
    if (!game) {
        std::fprintf(stderr, "simulated game missing: %s\n", dlerror());
        std::exit(1);
    }
    GPIO::Use(backend, library, QStringLiteral("/dev/gpiochip0"));
    GPIO::SetupGPIO();
    GPIO::PinMode(GPIO::CoinPin, GPIO::Output, GPIO::Low);
    return game;
}

}  // namespace

int main(int argc, char** argv)
{
    const int pulses = argc > 1 ? std::atoi(argv[1]) : 100;
    const int pauseMs = argc > 2 ? std::atoi(argv[2]) : 25;
    struct Way {
        GPIO::Backend backend;
        const char* name;
        void* game = nullptr;
    };
    Way ways[] = {{GPIO::Backend::WiringPi, "wiringPi"}, {GPIO::Backend::Gpiod, "gpiod"}};

    std::printf("coin pulse edges: %d pulses of 125 ms, %d ms pause; deviation = write time - deadline\n", pulses,
                pauseMs);
    for (Way& way : ways) {
        way.game = useBackend(way.backend);
        print((std::string(way.name) + ", idle").c_str(), runOnce(way.game, pulses, pauseMs));
    }
    const bool realTime = PulseEngine::instance().realTimePriority();
    print("  floor: bare clock_nanosleep loop", bareLoop(pulses, pauseMs, realTime));
    for (Way& way : ways) {
        useBackend(way.backend);
        print((std::string(way.name) + ", idle, normal priority").c_str(), runOnce(way.game, pulses, pauseMs, false));
    }
    print("  floor: bare loop, normal priority", bareLoop(pulses, pauseMs, false));
    std::printf("pulse thread real-time priority: %s\n",
                realTime ? "granted (SCHED_FIFO 50)" : "refused (normal priority)");

    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (unsigned i = 0; i < cores; ++i) {
        busy.emplace_back([&stop] {
            volatile unsigned long spin = 0;
            while (!stop.load(std::memory_order_relaxed))
                spin = spin + 1;
        });
    }
    const std::string loaded = ", loaded (" + std::to_string(cores) + " busy threads)";
    for (Way& way : ways) {
        useBackend(way.backend);
        print((way.name + loaded).c_str(), runOnce(way.game, pulses, pauseMs));
    }
    print("  floor: bare clock_nanosleep loop", bareLoop(pulses, pauseMs, realTime));
    for (Way& way : ways) {
        useBackend(way.backend);
        print((way.name + loaded + ", normal prio").c_str(), runOnce(way.game, pulses, pauseMs, false));
    }
    print("  floor: bare loop, normal priority", bareLoop(pulses, pauseMs, false));
    stop = true;
    for (std::thread& t : busy)
        t.join();
    return 0;
}
