#pragma once
// What the reader tells systemd when it runs as a service: that it has started
// (READY=1), and, while its main loop turns, that it is alive (WATCHDOG=1). The pings
// come from a timer of the main loop, so a main loop that hangs stops them and
// systemd restarts the reader. Outside systemd (no NOTIFY_SOCKET) nothing is sent.
//
// A self-update hands the service from one reader to the next. The old reader starts
// the installer script and ends; the script replaces the files and starts the new
// reader, which inherits the old one's service environment (NOTIFY_SOCKET,
// WATCHDOG_USEC, and WATCHDOG_PID naming the old reader). The unit keeps running while
// any of its processes is left (ExitType=cgroup) and takes notifications from all of
// them (NotifyAccess=all), so:
//   - before it ends, the old reader stretches the watchdog over the install
//     (announceHandOver), since nobody pings while the files are copied;
//   - every reader at start names itself the service's main process (MAINPID=), puts
//     the unit's own watchdog interval back, and pings at that interval even when
//     WATCHDOG_PID names the reader it replaced. Started by systemd itself the claim
//     changes nothing; started by the installer it makes systemd watch, restart and
//     stop the new reader as it did the old.
//
// Main thread.

#include "base/Clock.h"

#include <QObject>

#include <cstdint>

namespace pellindrow {

class ServiceWatchdog : public QObject {
    Q_OBJECT
public:
    explicit ServiceWatchdog(QObject* parent = nullptr);

    // Claims the main process, sends READY=1 and starts pinging at half the interval
    // systemd asks for.
    void start();
    // The ping period in ms; 0 when the service has no watchdog.
    int pingIntervalMs() const { return interval_; }

    // How long the watchdog is stretched for a hand-over: the installer waits up to
    // 10 s for the old reader, copies the program folder, and the new reader's start-up
    // may wait for the network and the back office for minutes.
    static constexpr std::uint64_t kHandOverWatchdogUsec = 15ULL * 60 * 1000 * 1000;
    // Tells systemd that this reader is about to end so that the update's installer can
    // start its successor. Sends nothing outside systemd or when the unit has no
    // watchdog (a WATCHDOG_USEC= sent then would switch one on).
    static void announceHandOver();

private:
    Timer timer_;
    int interval_ = 0;
};

// The watchdog interval systemd set for this service, in microseconds; 0 when none.
// WATCHDOG_PID is not looked at: see above.
std::uint64_t serviceWatchdogUsec();

}  // namespace pellindrow
