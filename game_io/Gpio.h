#pragma once
// The GPIO module: the one way into the three lines wired to the game. Each call
// looks its function up by name in the board's GPIO library, which is loaded at the
// moment of the call (the program does not link against it). Once the library has
// loaded, its handle and functions are kept; while it is missing, every call tries
// to load it again.
//
// Safe to call from any thread: the pulse thread writes the coin and notch lines and
// the counting task reads the ticket request while the main thread does the rest.

#include <QString>

#include <stdexcept>

namespace pellindrow {

// A GPIO call that could not be made because the library or one of its functions is
// missing. Nothing was called. It ends the handling of the event in progress; the
// handler boundary reports it (GPIO::ReportFailure) and carries on with the next event.
class GpioUnavailable : public std::runtime_error {
public:
    GpioUnavailable(QString function, QString library, QString detail);
    const QString& function() const { return function_; }
    const QString& library() const { return library_; }
    // The loader's own explanation (dlerror), for the technician.
    const QString& detail() const { return detail_; }

private:
    QString function_;
    QString library_;
    QString detail_;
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

// The library to load: a name the dynamic loader looks up ("libwiringPi.so") or a
// path. Changing it drops the kept handle, so the next call loads the new library.
void UseLibrary(const QString& nameOrPath);
QString Library();

// wiringPiSetupGpio(); its result is not looked at.
void SetupGPIO();
void PinMode(int pin, int mode);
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
