#pragma once
// A simulated Elaut kiosk on a pseudo-terminal. The machine's side of the line is the
// pty master; the reader opens the device path (a symbolic link to the pty's slave)
// exactly as it opens the USB adapter. "Port vanishes" removes the link and closes the
// pty; "comes back" makes a new pty behind the same path.

#include "KioskMachine.h"

#include <QString>

#include <atomic>
#include <thread>

namespace pellindrow::sim {

class SimKiosk {
public:
    // `devicePath`: where the device appears (a symbolic link, replaced if present).
    explicit SimKiosk(QString devicePath);
    ~SimKiosk();
    SimKiosk(const SimKiosk&) = delete;
    SimKiosk& operator=(const SimKiosk&) = delete;

    bool ok() const { return master_ >= 0; }
    QString devicePath() const { return path_; }
    KioskMachine& machine() { return machine_; }

    // The line settings the reader left on the pty (both sides share them).
    struct LineSettings {
        int baud = 0;
        int dataBits = 0;
        bool parity = false;
        bool twoStopBits = false;
        bool hardwareFlow = false;
        bool softwareFlow = false;
    };
    LineSettings lineSettings() const;

    // Named behaviours; Vanished and back go through these two.
    void vanish();
    void comeBack();
    void setBehaviour(KioskBehaviour b);

private:
    bool openPty();
    void closePty();
    void serve();
    void startThread();
    void stopThread();

    QString path_;
    KioskMachine machine_;
    int master_ = -1;
    int slaveKeep_ = -1;  // keeps the slave side alive while the reader has it closed
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace pellindrow::sim
