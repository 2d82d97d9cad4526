// The kernel's GPIO character device through libgpiod (the v1 interface of Debian 12
// and Raspberry Pi OS, libgpiod.so.2), looked up by name like wiringPi. The reader
// declares the few calls it makes itself; the library's objects are opaque to it.
//
// The lines are requested with the reader's consumer name, so `gpioinfo` shows who
// holds them: the coin and notch lines as outputs that start at their idle level (a
// request at another level would be a pulse the game counts), the ticket request as
// an input with both edge events. A request is kept for the life of the process: the
// main window sets the pins up at every opening, and asking the kernel again for a
// line this process already holds is refused (busy).

#include "game_io/GpioBackends.h"

#include "game_io/Gpio.h"

#include <cerrno>
#include <cstring>

namespace pellindrow::GPIO {
namespace {

using ChipOpen = void* (*)(const char* path);
using ChipClose = void (*)(void* chip);
using ChipGetLine = void* (*)(void* chip, unsigned int offset);
using RequestOutput = int (*)(void* line, const char* consumer, int defaultValue);
using RequestBothEdges = int (*)(void* line, const char* consumer);
using SetValue = int (*)(void* line, int value);
using GetValue = int (*)(void* line);
using Release = void (*)(void* line);

QString lastError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

}  // namespace

GpiodLines::~GpiodLines()
{
    retire();
}

void* GpiodLines::fn(const char* symbol)
{
    auto it = functions_.find(symbol);
    if (it != functions_.end())
        return it->second;
    void* f = findFunction(handle_, library_, symbol);
    functions_.emplace(symbol, f);
    return f;
}

QString GpiodLines::lineName(int pin) const
{
    return QStringLiteral("%1 line %2").arg(chipPath_).arg(pin);
}

void* GpiodLines::chipLocked()
{
    if (retired_)
        throw GpioUnavailable::refused(QStringLiteral("gpiod_chip_open"), chipPath_,
                                       QStringLiteral("the GPIO settings changed meanwhile"));
    if (chip_)
        return chip_;
    auto open = reinterpret_cast<ChipOpen>(fn("gpiod_chip_open"));
    errno = 0;
    chip_ = open(chipPath_.toLocal8Bit().constData());
    if (!chip_)
        throw GpioUnavailable::refused(QStringLiteral("gpiod_chip_open"), chipPath_, lastError());
    forgetReportedFailures();
    return chip_;
}

void* GpiodLines::lineLocked(int pin, bool output, int level)
{
    auto held = lines_.find(pin);
    if (held != lines_.end()) {
        if (held->second.output == output)
            return held->second.handle;
        reinterpret_cast<Release>(fn("gpiod_line_release"))(held->second.handle);
        lines_.erase(held);
    }
    void* chip = chipLocked();
    if (pin < 0)
        throw GpioUnavailable::refused(QStringLiteral("gpiod_chip_get_line"), lineName(pin),
                                       QStringLiteral("no such line"));
    errno = 0;
    void* line = reinterpret_cast<ChipGetLine>(fn("gpiod_chip_get_line"))(chip, static_cast<unsigned>(pin));
    if (!line)
        throw GpioUnavailable::refused(QStringLiteral("gpiod_chip_get_line"), lineName(pin), lastError());
    errno = 0;
    const int requested =
        output ? reinterpret_cast<RequestOutput>(fn("gpiod_line_request_output"))(line, Consumer, level != 0 ? 1 : 0)
               : reinterpret_cast<RequestBothEdges>(fn("gpiod_line_request_both_edges_events"))(line, Consumer);
    if (requested != 0)
        throw GpioUnavailable::refused(
            output ? QStringLiteral("gpiod_line_request_output") : QStringLiteral("gpiod_line_request_both_edges_events"),
            lineName(pin), lastError());
    lines_[pin] = Line{line, output};
    return line;
}

void GpiodLines::releaseAllLocked()
{
    if (!chip_)
        return;
    // Closing the chip hands its requested lines back to the kernel too.
    reinterpret_cast<ChipClose>(fn("gpiod_chip_close"))(chip_);
    chip_ = nullptr;
    lines_.clear();
}

void GpiodLines::setup()
{
    std::lock_guard lock(mutex_);
    chipLocked();
}

void GpiodLines::pinMode(int pin, int mode, int idleLevel)
{
    std::lock_guard lock(mutex_);
    lineLocked(pin, mode == Output, idleLevel);
}

void GpiodLines::write(int pin, int value)
{
    std::lock_guard lock(mutex_);
    const int level = value != 0 ? 1 : 0;
    void* line = lineLocked(pin, true, level);
    errno = 0;
    if (reinterpret_cast<SetValue>(fn("gpiod_line_set_value"))(line, level) != 0)
        throw GpioUnavailable::refused(QStringLiteral("gpiod_line_set_value"), lineName(pin), lastError());
}

int GpiodLines::read(int pin)
{
    std::lock_guard lock(mutex_);
    // An output reads back the level it was set to; anything else is read as an input.
    auto held = lines_.find(pin);
    void* line = held != lines_.end() ? held->second.handle : lineLocked(pin, false, Low);
    errno = 0;
    const int value = reinterpret_cast<GetValue>(fn("gpiod_line_get_value"))(line);
    if (value < 0)
        throw GpioUnavailable::refused(QStringLiteral("gpiod_line_get_value"), lineName(pin), lastError());
    return value;
}

void GpiodLines::retire()
{
    std::lock_guard lock(mutex_);
    retired_ = true;
    try {
        releaseAllLocked();
    } catch (const GpioUnavailable&) {
        // No library, so nothing was ever opened.
    }
}

}  // namespace pellindrow::GPIO
