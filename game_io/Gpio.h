#pragma once
// The GPIO module: the one way into the three lines wired to the game. Two ways down
// to the pins, chosen by the settings:
//  - wiringPi: each call looks its function up by name in the board's GPIO library,
//    loaded at the moment of the call;
//  - gpiod: the kernel's GPIO character device (/dev/gpiochipN) through libgpiod,
//    loaded by name the same way. Current Raspberry Pi OS ships no wiringPi.
// The program links against neither. Once a library has loaded, its handle and
// functions are kept; while it is missing, every call tries to load it again.
//
// Safe to call from any thread: the pulse thread writes the coin and notch lines and
// the counting task reads the ticket request while the main thread does the rest.

#include <QString>

#include <stdexcept>

namespace pellindrow {

// A GPIO call that could not be made: the library or one of its functions is missing
// (nothing was called), or the library refused it (a chip that cannot be opened, a
// line another program holds). It ends the handling of the event in progress; the
// handler boundary reports it (GPIO::ReportFailure) and carries on with the next event.
class GpioUnavailable : public std::runtime_error {
public:
    // `function` not found in `library`.
    GpioUnavailable(QString function, QString library, QString detail);
    // `function` was called on `device` (a chip, a line of it) and failed.
    static GpioUnavailable refused(QString function, QString device, QString detail);

    const QString& function() const { return function_; }
    // The library that lacks the function, or the device that refused the call.
    const QString& library() const { return library_; }
    // The loader's or the kernel's own explanation (dlerror, strerror), for the technician.
    const QString& detail() const { return detail_; }
    bool isRefusal() const { return refused_; }
    // "function F not found in library L" or "F failed on D".
    QString message() const;

private:
    GpioUnavailable(QString function, QString library, QString detail, bool refused);
    QString function_;
    QString library_;
    QString detail_;
    bool refused_ = false;
};

namespace GPIO {

// The pin map (Broadcom numbering, as selected by wiringPiSetupGpio).
inline constexpr int CoinPin = 4;            // header pin 7, output: the game's coin input
inline constexpr int NotchPin = 17;          // header pin 11, output: the dispenser's notch sensor
inline constexpr int TicketRequestPin = 27;  // header pin 13, input: the game asks for a ticket

// Pin modes and levels as the library takes them.
inline constexpr int Input = 0;
inline constexpr int Output = 1;
inline constexpr int Low = 0;
inline constexpr int High = 1;

enum class Backend { WiringPi, Gpiod };

// The name the reader's lines carry on the character device (gpioinfo shows it).
inline constexpr const char* Consumer = "pellindrow";

// The way to the pins. `library` is a name the dynamic loader looks up
// ("libwiringPi.so", "libgpiod.so.2") or a path; `chip` is the character device of
// the gpiod backend ("/dev/gpiochip0"). Changing any of them lets go of the lines
// held so far (a gpiod chip is closed), so the next call starts afresh.
void Use(Backend backend, const QString& library, const QString& chip = {});
// Use(Backend::WiringPi, nameOrPath).
void UseLibrary(const QString& nameOrPath);
QString Library();

// wiringPi: wiringPiSetupGpio(), its result not looked at. gpiod: opens the chip
// (throws when it cannot be opened: no line could be used).
void SetupGPIO();
// wiringPi: pinMode(pin, mode). gpiod: requests the line as an output that starts at
// `idleLevel`, so it never shows the game another level first, or as an input with
// both edge events; a line already held in that direction is kept as it is.
void PinMode(int pin, int mode, int idleLevel = Low);
// On gpiod a line not requested yet is requested by its first use: as an output
// starting at the level written, or as an input by a read.
void DigitalWrite(int pin, int value);
int DigitalRead(int pin);

// Shows a failure once, naming the function and the library: on standard error at
// once (from any thread) and in the diagnostic log (main thread, posted when called
// from another thread). `ended` says what stopped, e.g. "coin-up". The same function
// of the same library missing again is not repeated until the library has loaded.
void ReportFailure(const GpioUnavailable& failure, const QString& ended);

// Runs `work` and, when a GPIO call inside it fails, reports the failure and returns
// false: the rest of `work` is skipped, as the failure ends the event's handling.
template <typename Work>
bool Guarded(const QString& ended, Work&& work)
{
    try {
        work();
        return true;
    } catch (const GpioUnavailable& failure) {
        ReportFailure(failure, ended);
        return false;
    }
}

}  // namespace GPIO
}  // namespace pellindrow
