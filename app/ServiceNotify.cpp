#include "app/ServiceNotify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>

namespace pellindrow {

ServiceWatchdog::ServiceWatchdog(QObject* parent) : QObject(parent), timer_(0, this)
{
    connect(&timer_, &Timer::action, this, [] { sd_notify(0, "WATCHDOG=1"); });
}

void ServiceWatchdog::start()
{
    sd_notify(0, "READY=1");
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0)
        return;
    // Half the interval leaves a whole period of slack for a busy moment, such as a
    // back-office request that holds the loop for its time-out.
    interval_ = static_cast<int>(std::clamp<uint64_t>(usec / 2000, 1, 3'600'000));
    sd_notify(0, "WATCHDOG=1");
    timer_.setPeriod(interval_);
    timer_.start(Timer::Mode::Multiple);
}

}  // namespace pellindrow
