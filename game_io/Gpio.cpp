#include "game_io/Gpio.h"

#include "base/Log.h"

#include <QSet>

#include <cstdio>
#include <mutex>

#include <dlfcn.h>

namespace pellindrow {

GpioUnavailable::GpioUnavailable(QString function, QString library, QString detail)
    : std::runtime_error(("GPIO function " + function + " not found in " + library).toStdString()),
      function_(std::move(function)),
      library_(std::move(library)),
      detail_(std::move(detail))
{
}

namespace GPIO {
namespace {

using SetupFn = int (*)();
using PinModeFn = void (*)(int, int);
using WriteFn = void (*)(int, int);
using ReadFn = int (*)(int);

struct LoadedLibrary {
    std::mutex mutex;  // guards every field below
    QString name = QStringLiteral("libwiringPi.so");
    void* handle = nullptr;
    SetupFn setup = nullptr;
    PinModeFn pinMode = nullptr;
    WriteFn write = nullptr;
    ReadFn read = nullptr;
    // Failures already shown since the library last loaded ("function|library").
    QSet<QString> reported;
};

LoadedLibrary& lib()
{
    static LoadedLibrary l;
    return l;
}

// The function `symbol` of the library, loading the library first when it is not
// loaded yet. Throws GpioUnavailable when either is missing.
template <typename Fn>
Fn resolve(Fn LoadedLibrary::*slot, const char* symbol)
{
    LoadedLibrary& l = lib();
    std::lock_guard lock(l.mutex);
    if (l.*slot)
        return l.*slot;
    if (!l.handle) {
        // A library we keep is never closed again, so the functions stay valid.
        void* handle = dlopen(l.name.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            throw GpioUnavailable(QString::fromLatin1(symbol), l.name, why ? QString::fromLocal8Bit(why) : QString());
        }
        l.handle = handle;
        l.reported.clear();
    }
    dlerror();
    void* fn = dlsym(l.handle, symbol);
    if (!fn) {
        const char* why = dlerror();
        throw GpioUnavailable(QString::fromLatin1(symbol), l.name, why ? QString::fromLocal8Bit(why) : QString());
    }
    l.*slot = reinterpret_cast<Fn>(fn);
    return l.*slot;
}

}  // namespace

void UseLibrary(const QString& nameOrPath)
{
    LoadedLibrary& l = lib();
    std::lock_guard lock(l.mutex);
    if (l.name == nameOrPath)
        return;
    l.name = nameOrPath;
    // The old handle stays open (its functions may be running on another thread right
    // now); only the new library is used from here on.
    l.handle = nullptr;
    l.setup = nullptr;
    l.pinMode = nullptr;
    l.write = nullptr;
    l.read = nullptr;
    l.reported.clear();
}

QString Library()
{
    LoadedLibrary& l = lib();
    std::lock_guard lock(l.mutex);
    return l.name;
}

void SetupGPIO()
{
    resolve(&LoadedLibrary::setup, "wiringPiSetupGpio")();
}

void PinMode(int pin, int mode)
{
    resolve(&LoadedLibrary::pinMode, "pinMode")(pin, mode);
}

void DigitalWrite(int pin, int value)
{
    resolve(&LoadedLibrary::write, "digitalWrite")(pin, value);
}

int DigitalRead(int pin)
{
    return resolve(&LoadedLibrary::read, "digitalRead")(pin);
}

void ReportFailure(const GpioUnavailable& failure, const QString& ended)
{
    {
        LoadedLibrary& l = lib();
        std::lock_guard lock(l.mutex);
        const QString key = failure.function() + QLatin1Char('|') + failure.library();
        if (l.reported.contains(key))
            return;
        l.reported.insert(key);
    }
    QString message = QStringLiteral("GPIO failure: function %1 not found in library %2; %3 stopped")
                          .arg(failure.function(), failure.library(), ended);
    if (!failure.detail().isEmpty())
        message += QStringLiteral(" (") + failure.detail() + QLatin1Char(')');
    JournalMsg(message);
}

}  // namespace GPIO
}  // namespace pellindrow
