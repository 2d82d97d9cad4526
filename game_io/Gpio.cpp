/*
 * Forwards pin calls to whichever Lines object is chosen and keeps track of the failures already
 * shown. A single State holds both under one mutex, but calls into the lines run outside it, on a
 * shared pointer copied under the lock. Use swaps in a new object and retires the old one.
 * findFunction loads a library on demand and throws GpioUnavailable, which callers can pass to
 * ReportFailure.
 */
#include "game_io/Gpio.h"

#include "base/Log.h"
#include "game_io/GpioBackends.h"

#include <QSet>

#include <memory>
#include <mutex>
#include <vector>

#include <dlfcn.h>

namespace pellindrow {

GpioUnavailable::GpioUnavailable(QString function, QString library, QString detail)
    : GpioUnavailable(std::move(function), std::move(library), std::move(detail), false)
{
}

// The base class is initialised first, so the text is built from function and library before they
// are moved into the members.
GpioUnavailable::GpioUnavailable(QString function, QString library, QString detail, bool refused)
    : std::runtime_error((refused ? "GPIO call " + function + " failed on " + library
                                  : "GPIO function " + function + " not found in " + library)
                             .toStdString()),
      function_(std::move(function)),
      library_(std::move(library)),
      detail_(std::move(detail)),
      refused_(refused)
{
}

GpioUnavailable GpioUnavailable::refused(QString function, QString device, QString detail)
{
    return GpioUnavailable(std::move(function), std::move(device), std::move(detail), true);
}

QString GpioUnavailable::message() const
{
    return refused_ ? QStringLiteral("%1 failed on %2").arg(function_, library_)
                    : QStringLiteral("function %1 not found in library %2").arg(function_, library_);
}

namespace GPIO {
namespace {

struct Choice {
    Backend backend = Backend::WiringPi;
    QString library = QStringLiteral("libwiringPi.so");
    QString chip;
    bool operator==(const Choice&) const = default;
};

struct State {
    std::mutex mutex;  // guards every field below (not the calls into the lines)
    // Must stay declared before lines, whose initialiser reads choice.library.
    Choice choice;
    std::shared_ptr<Lines> lines = std::make_shared<WiringPiLines>(choice.library);
    // Ways chosen before, kept alive: a thread may still be inside one of them.
    std::vector<std::shared_ptr<Lines>> retired;
    // Failures already shown since a call last went through ("message").
    QSet<QString> reported;
};

State& state()
{
    static State s;
    return s;
}

// Returns a copy of the pointer, so the lock is released before the pin call and the object
// outlives a switch made by another thread meanwhile.
std::shared_ptr<Lines> current()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.lines;
}

}  // namespace

// The caller owns the handle slot. It stays null after a failed load, so the next call tries
// again; once filled, only the symbol is looked up.
void* findFunction(void*& handle, const QString& library, const char* symbol)
{
    if (!handle) {
        // A library we keep is never closed again, so its functions stay valid.
        void* loaded = dlopen(library.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
        if (!loaded) {
            const char* why = dlerror();
            throw GpioUnavailable(QString::fromLatin1(symbol), library, why ? QString::fromLocal8Bit(why) : QString());
        }
        handle = loaded;
        // This takes the state mutex, which is not recursive, so findFunction must not be called
        // while that mutex is held.
        forgetReportedFailures();
    }
    // Clears any older error, so that the text read after a failed dlsym belongs to this lookup.
    dlerror();
    void* fn = dlsym(handle, symbol);
    if (!fn) {
        const char* why = dlerror();
        throw GpioUnavailable(QString::fromLatin1(symbol), library, why ? QString::fromLocal8Bit(why) : QString());
    }
    return fn;
}

void forgetReportedFailures()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.reported.clear();
}

void Use(Backend backend, const QString& library, const QString& chip)
{
    // The chip is dropped for wiringPi, so a different chip name alone does not count as a change
    // there.
    Choice next{backend, library, backend == Backend::Gpiod ? chip : QString()};
    std::shared_ptr<Lines> old;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        // Choosing the same way again keeps the current object and the list of reported failures.
        if (s.choice == next)
            return;
        s.choice = next;
        old = std::move(s.lines);
        s.retired.push_back(old);
        if (backend == Backend::Gpiod)
            s.lines = std::make_shared<GpiodLines>(next.library, next.chip);
        else
            s.lines = std::make_shared<WiringPiLines>(next.library);
        // Failures of the previous way say nothing about the new one, so even an identical message
        // may be shown again.
        s.reported.clear();
    }
    // The lines a gpiod chip held are handed back, so the new way can take them.
    old->retire();
}

void UseLibrary(const QString& nameOrPath)
{
    Use(Backend::WiringPi, nameOrPath);
}

QString Library()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.choice.library;
}

void SetupGPIO()
{
    current()->setup();
}

void PinMode(int pin, int mode, int idleLevel)
{
    current()->pinMode(pin, mode, idleLevel);
}

void DigitalWrite(int pin, int value)
{
    current()->write(pin, value);
}

int DigitalRead(int pin)
{
    return current()->read(pin);
}

void ReportFailure(const GpioUnavailable& failure, const QString& ended)
{
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        // The key leaves out the detail: the same function failing on the same library or device
        // stays silent even if the loader's explanation differs.
        const QString key = failure.message();
        if (s.reported.contains(key))
            return;
        s.reported.insert(key);
    }
    // Put together after the lock is released, so other threads' pin calls do not wait for the
    // journal.
    QString message = QStringLiteral("GPIO failure: %1; %2 stopped").arg(failure.message(), ended);
    if (!failure.detail().isEmpty())
        message += QStringLiteral(" (") + failure.detail() + QLatin1Char(')');
    JournalMsg(message);
}

}  // namespace GPIO
}  // namespace pellindrow
