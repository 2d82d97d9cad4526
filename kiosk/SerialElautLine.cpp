#include "kiosk/ElautLine.h"

#include <QFileInfo>
#include <QSerialPort>

namespace pellindrow {
namespace {

class SerialElautLine final : public ElautLine {
public:
    explicit SerialElautLine(QString device) : device_(std::move(device)) {}

    bool open() override
    {
        if (port_ && port_->isOpen()) {
            // Still the same device: a link (udev's by-id names, or a simulator) that
            // now leads elsewhere means the adapter was replaced.
            if (devicePresent() && port_->error() != QSerialPort::ResourceError
                && QFileInfo(device_).canonicalFilePath() == openedAs_)
                return true;
            port_->close();
        }
        // Created here, on the link's thread, which owns it from then on.
        port_ = std::make_unique<QSerialPort>();
        port_->setPortName(device_);
        port_->setBaudRate(QSerialPort::Baud19200);
        port_->setDataBits(QSerialPort::Data8);
        port_->setParity(QSerialPort::NoParity);
        port_->setStopBits(QSerialPort::OneStop);
        port_->setFlowControl(QSerialPort::NoFlowControl);
        if (!port_->open(QIODevice::ReadWrite))
            return false;
        openedAs_ = QFileInfo(device_).canonicalFilePath();
        // An adapter without modem lines (or a pseudo-terminal) refuses DTR; the line
        // works without it.
        port_->setDataTerminalReady(false);
        port_->clearError();
        return true;
    }

    bool isOpen() const override { return port_ && port_->isOpen(); }

    bool write(const QByteArray& bytes) override
    {
        if (!isOpen())
            return false;
        const bool ok = port_->write(bytes) == bytes.size();
        port_->waitForBytesWritten(0);
        return ok;
    }

    QByteArray readAvailable() override
    {
        if (!isOpen())
            return {};
        port_->waitForReadyRead(0);
        if (port_->error() == QSerialPort::ResourceError) {
            QByteArray rest = port_->readAll();
            port_->close();
            return rest;
        }
        return port_->readAll();
    }

    void drainFlushClose() override
    {
        if (!isOpen()) {
            port_.reset();
            return;
        }
        port_->waitForReadyRead(0);
        port_->readAll();
        port_->flush();
        while (port_->bytesToWrite() > 0 && port_->waitForBytesWritten(100)) {
        }
        port_->close();
        port_.reset();
    }

private:
    bool devicePresent() const { return QFileInfo::exists(device_); }

    QString device_;
    QString openedAs_;  // the device file the port was opened on
    std::unique_ptr<QSerialPort> port_;
};

}  // namespace

std::unique_ptr<ElautLine> makeSerialElautLine(const QString& device)
{
    return std::make_unique<SerialElautLine>(device);
}

}  // namespace pellindrow
