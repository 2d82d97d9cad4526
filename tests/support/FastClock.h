#pragma once
// The reader's clock run `scale` times faster than the wall clock, for fault runs that
// put thousands of plays and payouts through a reader process in minutes: timers,
// deferred calls, sleeps and waits all shrink; the pulses on the game's lines keep their
// real width (they run on the pulse engine's own deadlines).

#include "base/Clock.h"

#include <algorithm>

namespace pellindrow::test {

class FastClock final : public Clock {
public:
    explicit FastClock(double scale) : scale_(scale) {}
    qint64 nowMs() const override { return static_cast<qint64>(base_.nowMs() * scale_); }
    void sleepMs(int ms) override { base_.sleepMs(scaled(ms)); }
    void yieldThread() override { base_.yieldThread(); }
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, int ms,
                 const std::function<bool()>& wake) override
    {
        return base_.waitFor(lock, signal, scaled(ms), wake);
    }
    int addAlarm(qint64 dueMs, std::function<void()> fn) override
    {
        const qint64 in = std::max<qint64>(0, dueMs - nowMs());
        return base_.addAlarm(base_.nowMs() + scaled(static_cast<int>(std::min<qint64>(in, 1 << 30))), std::move(fn));
    }
    void cancelAlarm(int id) override { base_.cancelAlarm(id); }

private:
    int scaled(int ms) const { return ms <= 0 ? 0 : std::max(1, static_cast<int>(ms / scale_)); }
    double scale_;
    SystemClock base_;
};

}  // namespace pellindrow::test
