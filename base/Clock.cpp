/*
 * Delivers delayed calls and repeating timers through whichever clock is installed. Timer and
 * callLater turn a delay into an absolute due time and register it as an alarm; SystemClock backs
 * each alarm with a single-shot QTimer, while ManualClock keeps a sorted map that advance() works
 * through. A fired alarm leaves its table before its function runs, so a repeating Timer registers
 * a new one each round. Alarm ids start at 1, which lets Timer use 0 for unarmed. The mutexes
 * guard the alarm tables and are released before an alarm's function runs, so that function may
 * add or cancel alarms.
 */
#include "base/Clock.h"

#include <algorithm>
#include <chrono>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

namespace pellindrow {
namespace {

Clock* installed = nullptr;

SystemClock& systemClock()
{
    static SystemClock clock;
    return clock;
}

bool onMainThread()
{
    // Without an application object every thread counts as the main one, so onMain calls the
    // function at once.
    auto* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

// Runs `fn` on the main thread: at once when already there, else queued behind
// whatever the calling thread posted before.
void onMain(std::function<void()> fn)
{
    if (onMainThread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

}  // namespace

Clock& Clock::instance()
{
    return installed ? *installed : systemClock();
}

// An alarm id means something only to the clock that issued it, so swap clocks while no Timer is
// armed.
void Clock::install(Clock* clock)
{
    installed = clock;
}

void Clock::waitTicks(int n)
{
    // Tick boundaries count, not full ticks: from 16 ms (tick 0) a wait of one tick ends at 17 ms
    // (tick 1). Under ManualClock the sleep itself moves time on, which ends the loop.
    const qint64 start = ticks();
    while (ticks() - start < n) {
        yieldThread();
        sleepMs(1);
    }
}

void callLater(int ms, std::function<void()> fn, QObject* context)
{
    QPointer<QObject> guard(context);
    // A null guard could later mean that no context was given or that it was destroyed; this flag
    // tells them apart.
    const bool guarded = context != nullptr;
    onMain([ms, fn = std::move(fn), guard, guarded]() mutable {
        Clock& clock = Clock::instance();
        clock.addAlarm(clock.nowMs() + ms, [fn = std::move(fn), guard, guarded] {
            if (guarded && !guard)
                return;
            fn();
        });
    });
}

// ---- SystemClock ----

qint64 SystemClock::nowMs() const
{
    // Starts at the first call, so times count from then.
    static QElapsedTimer origin = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return origin.elapsed();
}

void SystemClock::sleepMs(int ms)
{
    if (ms > 0)
        QThread::msleep(static_cast<unsigned long>(ms));
}

void SystemClock::yieldThread()
{
    QThread::yieldCurrentThread();
}

bool SystemClock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, int ms,
                          const std::function<bool()>& wake)
{
    return signal.wait_for(lock, std::chrono::milliseconds(std::max(0, ms)), wake);
}

// Call on the main thread: a QTimer cannot be started from another one.
int SystemClock::addAlarm(qint64 dueMs, std::function<void()> fn)
{
    auto* timer = new QTimer;
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    if (auto* app = QCoreApplication::instance())
        timer->moveToThread(app->thread());
    int id;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        alarms_[id] = timer;
    }
    QObject::connect(timer, &QTimer::timeout, timer, [this, id, timer, fn = std::move(fn)] {
        {
            std::lock_guard lock(mutex_);
            alarms_.erase(id);
        }
        // Deletion waits for the event loop because the timer's connection owns this lambda and
        // its fn; deleting here would destroy fn before the call.
        timer->deleteLater();
        fn();
    });
    const qint64 wait = std::max<qint64>(0, dueMs - nowMs());
    timer->start(static_cast<int>(wait));
    return id;
}

void SystemClock::cancelAlarm(int id)
{
    QPointer<QObject> timer;
    {
        std::lock_guard lock(mutex_);
        auto it = alarms_.find(id);
        if (it == alarms_.end())
            return;
        timer = it->second;
        alarms_.erase(it);
    }
    if (timer) {
        static_cast<QTimer*>(timer.data())->stop();
        timer->deleteLater();
    }
}

// ---- ManualClock ----

int ManualClock::addAlarm(qint64 dueMs, std::function<void()> fn)
{
    std::lock_guard lock(mutex_);
    const int id = nextId_++;
    // Alarms with the same due time sort by id, so they fire in the order they were added.
    alarms_.emplace(std::make_pair(dueMs, id), std::move(fn));
    return id;
}

void ManualClock::cancelAlarm(int id)
{
    std::lock_guard lock(mutex_);
    for (auto it = alarms_.begin(); it != alarms_.end(); ++it) {
        if (it->first.second == id) {
            alarms_.erase(it);
            return;
        }
    }
}

bool ManualClock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, int ms,
                          const std::function<bool()>& wake)
{
    // Manual time moves only in advance(), which knows nothing of this signal: look
    // again every millisecond of real time.
    const qint64 due = nowMs() + std::max(0, ms);
    // The condition is tested before the time, so one that holds right at the bound still returns
    // true.
    while (!wake()) {
        if (nowMs() >= due)
            return false;
        signal.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
}

void ManualClock::advance(qint64 ms)
{
    // Fixed before any alarm runs. With time at 1,000,000, a repeating Timer of 30 ms just started
    // and advance(100), alarms fire at 1,000,030, 1,000,060 and 1,000,090; the one due at
    // 1,000,120 stays pending and time ends at 1,000,100.
    const qint64 target = now_.load() + ms;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            auto it = alarms_.begin();
            if (it == alarms_.end() || it->first.first > target)
                break;
            if (it->first.first > now_.load())
                now_ = it->first.first;
            fn = std::move(it->second);
            alarms_.erase(it);
        }
        fn();
        // Work that the alarm handed to the event loop (queued calls) runs before the
        // next alarm, as it would in real time.
        if (QCoreApplication::instance())
            QCoreApplication::sendPostedEvents();
    }
    // An alarm that slept may have carried time past the target; it must not move back.
    if (now_.load() < target)
        now_ = target;
}

qint64 ManualClock::nextDue() const
{
    std::lock_guard lock(mutex_);
    return alarms_.empty() ? -1 : alarms_.begin()->first.first;
}

int ManualClock::pendingAlarms() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(alarms_.size());
}

// ---- Timer ----

Timer::Timer(int periodMs, QObject* parent) : QObject(parent), period_(periodMs) {}

Timer::~Timer()
{
    disarm();
}

bool Timer::onOwnerThread() const
{
    return QThread::currentThread() == thread();
}

void Timer::setEnabled(bool enabled)
{
    if (!onOwnerThread()) {
        QMetaObject::invokeMethod(this, [this, enabled] { setEnabled(enabled); }, Qt::QueuedConnection);
        return;
    }
    if (enabled_ == enabled)
        return;
    enabled_ = enabled;
    if (isRunning())
        rearm();
    else
        disarm();
}

void Timer::setMode(Mode mode)
{
    if (!onOwnerThread()) {
        QMetaObject::invokeMethod(this, [this, mode] { setMode(mode); }, Qt::QueuedConnection);
        return;
    }
    // Switching between Single and Multiple while armed keeps the period already running.
    const bool wasArmed = alarm_ != 0;
    mode_ = mode;
    if (!isRunning())
        disarm();
    else if (!wasArmed)
        rearm();
}

void Timer::setPeriod(int ms)
{
    if (!onOwnerThread()) {
        QMetaObject::invokeMethod(this, [this, ms] { setPeriod(ms); }, Qt::QueuedConnection);
        return;
    }
    period_ = ms;
    if (isRunning())
        rearm();
}

void Timer::reset()
{
    if (!onOwnerThread()) {
        QMetaObject::invokeMethod(this, [this] { reset(); }, Qt::QueuedConnection);
        return;
    }
    if (isRunning())
        rearm();
}

void Timer::start(Mode mode)
{
    setEnabled(true);
    setMode(mode);
    // The two calls above leave an armed alarm alone, so this one gives a running timer its full
    // new period.
    reset();
}

void Timer::stop()
{
    setEnabled(false);
    setMode(Mode::Off);
}

void Timer::rearm()
{
    disarm();
    Clock& clock = Clock::instance();
    alarm_ = clock.addAlarm(clock.nowMs() + period_, [self = QPointer<Timer>(this)] {
        if (self)
            self->fire();
    });
}

void Timer::disarm()
{
    if (alarm_ != 0) {
        Clock::instance().cancelAlarm(alarm_);
        alarm_ = 0;
    }
}

void Timer::fire()
{
    alarm_ = 0;
    if (!isRunning())
        return;
    // Mode and next alarm are settled before action() so that a slot can stop or restart the
    // timer; done afterwards, they would override its choice. The next period counts from now, not
    // from the previous due time.
    if (mode_ == Mode::Single)
        mode_ = Mode::Off;
    else
        rearm();
    emit action();
}

}  // namespace pellindrow
