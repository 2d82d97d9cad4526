#pragma once
// A stop asked of the process (SIGTERM from `systemctl stop` or a restart, SIGINT from
// a terminal) delivered on the main loop instead of ending the process at once, so
// the reader can finish what it owes the game first. The handler only writes a byte
// to a pipe; everything else happens on the main thread.
//
// Main thread.

#include <QObject>

class QSocketNotifier;

namespace pellindrow {

class StopSignal : public QObject {
    Q_OBJECT
public:
    // Installs the handlers for SIGTERM and SIGINT (one StopSignal per process).
    explicit StopSignal(QObject* parent = nullptr);
    ~StopSignal() override;

signals:
    // Once per signal received.
    void stopRequested(int signalNumber);

private:
    void readPipe();
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace pellindrow
