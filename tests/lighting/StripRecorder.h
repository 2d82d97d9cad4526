#pragma once
// A stand-in for Python's spidev module that records what the LED scripts send, and
// the decoding of those transfers as APA102 frames.
//
// The stand-in writes one line per event to the file named by SPIDEV_LOG:
//   import                           (only with SPIDEV_HOLD_IMPORT set; see below)
//   open <bus> <device> <script path>
//   xfer <hex bytes>
//   close <script path>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <vector>

namespace pellindrow::test {

struct Led {
    int brightness = 0;
    int red = 0;
    int green = 0;
    int blue = 0;
    bool dark() const { return red == 0 && green == 0 && blue == 0; }
    bool operator==(const Led&) const = default;
};

using Frame = std::vector<Led>;

inline bool allDark(const Frame& f)
{
    for (const Led& l : f)
        if (!l.dark())
            return false;
    return true;
}

inline bool uniform(const Frame& f)
{
    for (const Led& l : f)
        if (!(l == f.front()))
            return false;
    return true;
}

// Decodes one transfer as a complete strip update of `numLeds` LEDs: a start frame of
// 32 zero bits, one frame per LED starting with 0b111, and an end frame of zero (or
// all-one) bytes long enough to clock the data through the whole strip. Returns
// false, with `why` set, when the transfer is not such an update.
inline bool decodeFrame(const QByteArray& bytes, int numLeds, Frame* frame, QString* why)
{
    const int endMin = (numLeds + 15) / 16;
    if (bytes.size() < 4 + 4 * numLeds + endMin) {
        *why = QStringLiteral("too short: %1 bytes").arg(bytes.size());
        return false;
    }
    for (int i = 0; i < 4; ++i)
        if (bytes[i] != 0) {
            *why = QStringLiteral("start frame is not 32 zero bits");
            return false;
        }
    frame->clear();
    for (int n = 0; n < numLeds; ++n) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData()) + 4 + 4 * n;
        if ((p[0] & 0xE0) != 0xE0) {
            *why = QStringLiteral("LED %1 frame does not start with 0b111").arg(n);
            return false;
        }
        frame->push_back(Led{p[0] & 0x1F, p[3], p[2], p[1]});
    }
    const QByteArray end = bytes.mid(4 + 4 * numLeds);
    if (end.count('\0') != end.size() && end.count('\xff') != end.size()) {
        *why = QStringLiteral("end frame is neither zeros nor ones");
        return false;
    }
    return true;
}

// The strip length a script declares at its top, or else the one of the strip module
// installed beside it, which the effects share.
inline int scriptLedCount(const QString& scriptPath)
{
    const QString module = QFileInfo(scriptPath).dir().filePath(QStringLiteral("pellindrow_strip.py"));
    for (const QString& path : {scriptPath, module}) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const auto m = QRegularExpression(QStringLiteral("^NUM_LEDS = (\\d+)"), QRegularExpression::MultilineOption)
                           .match(QString::fromUtf8(f.readAll()));
        if (m.hasMatch())
            return m.captured(1).toInt();
    }
    return -1;
}

class StripRecorder {
public:
    StripRecorder()
    {
        QFile module(dir_.filePath(QStringLiteral("spidev.py")));
        module.open(QIODevice::WriteOnly);
        module.write(R"(# Stand-in for spidev: records every transfer instead of sending it.
import os
import sys


def _log(line):
    with open(os.environ["SPIDEV_LOG"], "a") as f:
        f.write(line + "\n")


# A slow start: with SPIDEV_HOLD_IMPORT set, the import is logged and then waits
# until stdin is closed, so a test can end the script before the strip is opened.
if os.environ.get("SPIDEV_HOLD_IMPORT"):
    _log("import")
    sys.stdin.read()


class SpiDev:
    def __init__(self, bus=None, device=None):
        self.max_speed_hz = 0
        self.mode = 0
        if bus is not None:
            self.open(bus, device)

    def open(self, bus, device):
        _log("open %d %d %s" % (bus, device, os.path.abspath(sys.argv[0])))

    def _record(self, data):
        _log("xfer " + bytes(bytearray(data)).hex())

    def writebytes(self, data):
        self._record(data)

    writebytes2 = writebytes

    def xfer(self, data, *args):
        self._record(data)
        return [0] * len(data)

    xfer2 = xfer3 = xfer

    def close(self):
        _log("close " + os.path.abspath(sys.argv[0]))
)");
        module.close();
    }

    QString logPath() const { return dir_.filePath(QStringLiteral("spi.log")); }
    QString moduleDir() const { return dir_.path(); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PYTHONPATH"), moduleDir());
        env.insert(QStringLiteral("SPIDEV_LOG"), logPath());
        // The reader starts its effects without it; set here, it would hide byte code
        // that a script leaves in its folder.
        env.remove(QStringLiteral("PYTHONDONTWRITEBYTECODE"));
        return env;
    }

    QStringList lines() const
    {
        QFile f(logPath());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        QStringList out = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
        // A line still being written has no newline yet.
        out.removeLast();
        return out;
    }

    // Every transfer decoded for a strip of `numLeds`; an invalid one fails the test.
    std::vector<Frame> frames(int numLeds) const
    {
        std::vector<Frame> out;
        for (const QString& line : lines()) {
            if (!line.startsWith(QLatin1String("xfer ")))
                continue;
            Frame f;
            QString why;
            if (!decodeFrame(QByteArray::fromHex(line.mid(5).toLatin1()), numLeds, &f, &why))
                ADD_FAILURE() << "invalid APA102 transfer: " << why.toStdString();
            else
                out.push_back(std::move(f));
        }
        return out;
    }

    void clear() { QFile::remove(logPath()); }

private:
    QTemporaryDir dir_;
};

// Polls `pred` until it holds, the process has ended without it holding, or
// `boundMs` have passed.
inline bool waitFor(const std::function<bool()>& pred, QProcess* process = nullptr, int boundMs = 20000)
{
    QDeadlineTimer deadline(boundMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        if (process && process->state() == QProcess::NotRunning)
            return pred();
        if (process)
            process->waitForFinished(10);
        else
            QThread::yieldCurrentThread();
        QCoreApplication::processEvents();
    }
    return true;
}

// The Python the scripts run under here (Debian's when present).
inline QString python3()
{
    return QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                              : QStringLiteral("python3");
}

}  // namespace pellindrow::test
