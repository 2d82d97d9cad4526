#pragma once
// What the reader tells systemd when it runs as a service: that it has started
// (READY=1), and, while its main loop turns, that it is alive (WATCHDOG=1). The pings
// come from a timer of the main loop, so a main loop that hangs stops them and
// systemd restarts the reader. Outside systemd (no NOTIFY_SOCKET) nothing is sent.
//
// Main thread.

#include "app/Clock.h"

#include <QObject>

namespace pellindrow {

class ServiceWatchdog : public QObject {
    Q_OBJECT
public:
    explicit ServiceWatchdog(QObject* parent = nullptr);

    // Sends READY=1 and starts pinging at half the interval systemd asks for.
    void start();
    // The ping period in ms; 0 when the service has no watchdog.
    int pingIntervalMs() const { return interval_; }

private:
    Timer timer_;
    int interval_ = 0;
};

}  // namespace pellindrow
