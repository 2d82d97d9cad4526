#include "game_io/PulseEngine.h"

#include "base/Clock.h"
#include "game_io/Gpio.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include <pthread.h>
#include <sched.h>

namespace pellindrow {
namespace {

constexpr std::int64_t kNsPerSec = 1'000'000'000;

void sleepUntil(std::int64_t deadlineNs)
{
    timespec ts{static_cast<time_t>(deadlineNs / kNsPerSec), static_cast<long>(deadlineNs % kNsPerSec)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Edges are worth a real-time priority where the system grants one (the reader runs
// unprivileged on most boards, so a refusal is normal and ignored).
bool raisePriority()
{
    sched_param param{};
    param.sched_priority = 50;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

}  // namespace

std::int64_t PulseEngine::nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * kNsPerSec + ts.tv_nsec;
}

PulseResult PulseEngine::run(const PulseTrain& train, bool recordTargets)
{
    PulseResult result;
    const std::int64_t rest = train.restNs > 0 ? train.restNs : 0;
    const std::int64_t active = train.activeNs > 0 ? train.activeNs : 0;
    if (recordTargets && train.count > 0)
        result.edgeTargetsNs.reserve(static_cast<size_t>(train.count) * 2);
    result.completed = GPIO::Guarded(train.purpose, [&] {
        // Each edge is due at an absolute deadline. An edge written late pushes the
        // deadlines after it back by its lateness, so no level is ever held shorter
        // than asked: a pulse the game would miss is worse than a late one.
        std::int64_t deadline = nowNs();
        auto edge = [&](int level, std::int64_t hold) {
            if (recordTargets)
                result.edgeTargetsNs.push_back(deadline);
            GPIO::DigitalWrite(train.pin, level);
            deadline = std::max(deadline, nowNs()) + hold;
            sleepUntil(deadline);
        };
        for (int i = 0; i < train.count; ++i) {
            edge(train.activeLevel, active);
            ++result.pulsesGiven;
            if (train.beforeIdle && !train.beforeIdle()) {
                result.held = true;
                return;
            }
            edge(train.idleLevel, rest);
        }
    });
    return result;
}

PulseEngine::PulseEngine() = default;

PulseEngine::~PulseEngine()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

PulseEngine& PulseEngine::instance()
{
    static PulseEngine engine;
    return engine;
}

void PulseEngine::submit(PulseTrain train, Done done, bool recordTargets)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(Job{std::move(train), std::move(done), recordTargets});
        if (!thread_.joinable())
            thread_ = std::thread([this] { loop(); });
    }
    wake_.notify_one();
}

void PulseEngine::loop()
{
    realTime_ = raisePriority();
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Trains already owed to the game are still given when the engine stops.
        if (queue_.empty())
            return;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        const PulseResult result = run(job.train, job.recordTargets);
        if (job.done)
            job.done(result);
        lock.lock();
        busy_ = false;
        if (queue_.empty())
            idle_.notify_all();
    }
}

bool PulseEngine::waitIdle(int boundMs)
{
    std::unique_lock lock(mutex_);
    return Clock::instance().waitFor(lock, idle_, boundMs, [this] { return queue_.empty() && !busy_; });
}

int PulseEngine::pending() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(queue_.size()) + (busy_ ? 1 : 0);
}

int PulseEngine::dropQueued()
{
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(queue_);
    }
    idle_.notify_all();
    return static_cast<int>(dropped.size());
}

}  // namespace pellindrow
