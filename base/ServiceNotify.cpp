#include "base/ServiceNotify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace pellindrow {

namespace {

bool underSystemd()
{
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket && *socket;
}

}  // namespace

std::uint64_t serviceWatchdogUsec()
{
    const char* text = std::getenv("WATCHDOG_USEC");
    if (!underSystemd() || !text || *text < '0' || *text > '9')
        return 0;
    errno = 0;
    char* end = nullptr;
    const unsigned long long usec = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0')
        return 0;
    return usec;
}

ServiceWatchdog::ServiceWatchdog(QObject* parent) : QObject(parent), timer_(0, this)
{
    connect(&timer_, &Timer::action, this, [] { sd_notify(0, "WATCHDOG=1"); });
}

void ServiceWatchdog::start()
{
    if (!underSystemd())
        return;
    const std::uint64_t usec = serviceWatchdogUsec();
    // One message, so systemd takes the claim before the readiness: a reader started by
    // the installer is not yet the main process when it says it is ready.
    std::string message = "MAINPID=" + std::to_string(::getpid()) + "\n";
    if (usec > 0)
        message += "WATCHDOG_USEC=" + std::to_string(usec) + "\n";
    message += "READY=1";
    sd_notify(0, message.c_str());
    if (usec == 0)
        return;
    // Half the interval leaves a whole period of slack for a busy moment, such as a
    // back-office request that holds the loop for its time-out.
    interval_ = static_cast<int>(std::clamp<std::uint64_t>(usec / 2000, 1, 3'600'000));
    sd_notify(0, "WATCHDOG=1");
    timer_.setPeriod(interval_);
    timer_.start(Timer::Mode::Multiple);
}

void ServiceWatchdog::announceHandOver()
{
    if (serviceWatchdogUsec() == 0)
        return;
    const std::string message = "WATCHDOG_USEC=" + std::to_string(kHandOverWatchdogUsec) +
                                "\nSTATUS=Handing over to the update's installer";
    sd_notify(0, message.c_str());
}

}  // namespace pellindrow
