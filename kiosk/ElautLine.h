#pragma once
// The serial line to the machine, as the protocol needs it. Production uses the USB
// adapter (SerialElautLine); tests and the fault run plug a machine model in directly.
// A line has one owner thread (the kiosk link's thread); every call is made there.

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

namespace pellindrow {

class ElautLine {
public:
    virtual ~ElautLine() = default;

    // Opens the device. Opening a line that is already open succeeds while the device
    // is still there; a line whose device has gone is closed and the open fails.
    virtual bool open() = 0;
    virtual bool isOpen() const = 0;
    virtual bool write(const QByteArray& bytes) = 0;
    // The bytes that have arrived since the last call; never waits.
    virtual QByteArray readAvailable() = 0;
    // Closing in order: read and drop what arrived, flush, wait until all output has
    // been sent, close.
    virtual void drainFlushClose() = 0;
};

// The adapter through Qt SerialPort: 19200 baud, 8N1, no flow control, DTR off.
std::unique_ptr<ElautLine> makeSerialElautLine(const QString& device);

// Makes the line for a device path: the adapter on a board; tests plug a machine model
// in instead.
using ElautLineMaker = std::function<std::unique_ptr<ElautLine>(const QString& device)>;

}  // namespace pellindrow
