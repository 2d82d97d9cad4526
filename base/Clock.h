#pragma once
// The one seam through which the reader reads time and waits: timers, one-shot
// deferred calls, sleeps, the tick counter and the yield. Production runs on Qt's
// event loop and the monotonic clock (SystemClock); tests install a ManualClock and
// move time forward themselves.
//
// Pulses that a game must accept (coin and notch pulses) are the one exception:
// they run against absolute monotonic deadlines on their own thread (game_io).

#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <mutex>
#include <atomic>
#include <condition_variable>

namespace pellindrow {

class Clock {
public:
    virtual ~Clock() = default;

    // Monotonic milliseconds since an arbitrary start.
    virtual qint64 nowMs() const = 0;
    // The framework's tick counter: 1/60 second.
    qint64 ticks() const { return nowMs() * 60 / 1000; }

    // Blocks the calling thread for `ms`; processes no window events.
    virtual void sleepMs(int ms) = 0;
    // Lets other threads run for a moment.
    virtual void yieldThread() = 0;

    // Alarms: `fn` runs once on the main thread at `dueMs` (a nowMs() value).
    // Used by Timer and callLater; other code uses those two.
    virtual int addAlarm(qint64 dueMs, std::function<void()> fn) = 0;
    virtual void cancelAlarm(int id) = 0;

    // Waits on `signal` until `wake` holds or `ms` have passed on this clock; true when
    // `wake` held. `lock` holds the mutex that guards what `wake` reads. Any thread.
    virtual bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, int ms,
                         const std::function<bool()>& wake) = 0;

    // Waits `n` ticks measured on the tick counter, letting other threads run on
    // every turn of the loop but handling no window events.
    void waitTicks(int n);

    static Clock& instance();
    // Installs `clock` as the process-wide clock (nullptr restores the system clock).
    // The caller keeps ownership.
    static void install(Clock* clock);
};

// Runs `fn` once on the main thread `ms` milliseconds from now. Safe to call from any
// thread. When `context` is given and has been destroyed by then, the call is dropped.
void callLater(int ms, std::function<void()> fn, QObject* context = nullptr);

class SystemClock final : public Clock {
public:
    qint64 nowMs() const override;
    void sleepMs(int ms) override;
    void yieldThread() override;
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, int ms,
                 const std::function<bool()>& wake) override;
    int addAlarm(qint64 dueMs, std::function<void()> fn) override;
    void cancelAlarm(int id) override;

private:
    std::mutex mutex_;  // guards alarms_, nextId_
    std::map<int, QPointer<QObject>> alarms_;
    int nextId_ = 1;
};

// A clock that stands still until a test advances it. Due alarms fire, in time order,
// inside advance(); sleepMs() moves time on without firing anything (the sleeping
// thread handles no events), so overdue alarms fire at the next advance().
class ManualClock final : public Clock {
public:
    qint64 nowMs() const override { return now_.load(); }
    void sleepMs(int ms) override { now_ += ms; }
    void yieldThread() override {}
    // Ends when `wake` holds or when advance() has moved time past the bound.
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, int ms,
                 const std::function<bool()>& wake) override;
    int addAlarm(qint64 dueMs, std::function<void()> fn) override;
    void cancelAlarm(int id) override;

    // Moves time forward by `ms`, firing every alarm that falls due on the way
    // (including alarms added by the alarms themselves). Main thread only.
    void advance(qint64 ms);
    // Time of the next pending alarm, or -1 when none.
    qint64 nextDue() const;
    int pendingAlarms() const;

private:
    struct Alarm {
        qint64 due;
        int id;
        std::function<void()> fn;
    };
    std::atomic<qint64> now_{1'000'000};
    mutable std::mutex mutex_;  // guards alarms_, nextId_
    std::multimap<std::pair<qint64, int>, std::function<void()>> alarms_;
    int nextId_ = 1;
};

// A timer of the reader's windows: created enabled with mode off, so it never fires
// until code sets its mode. Starting means enable, set the mode, reset; stopping
// means disable and mode off. A single-shot timer turns its mode off when it fires.
// Main thread object; calls from another thread are carried over to the main thread
// in the order they were made.
class Timer : public QObject {
    Q_OBJECT
public:
    enum class Mode { Off, Single, Multiple };

    explicit Timer(int periodMs = 0, QObject* parent = nullptr);
    ~Timer() override;

    void setEnabled(bool enabled);
    bool enabled() const { return enabled_; }
    void setMode(Mode mode);
    Mode mode() const { return mode_; }
    void setPeriod(int ms);
    int period() const { return period_; }
    // A full period runs from now.
    void reset();

    void start(Mode mode);
    void stop();
    bool isRunning() const { return enabled_ && mode_ != Mode::Off; }

signals:
    // Runs on the main thread each time the timer fires.
    void action();

private:
    void rearm();
    void disarm();
    void fire();
    bool onOwnerThread() const;

    std::atomic<bool> enabled_{true};
    std::atomic<Mode> mode_{Mode::Off};
    std::atomic<int> period_;
    int alarm_ = 0;
};

}  // namespace pellindrow
