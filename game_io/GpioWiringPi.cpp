// The wiringPi way: each of the four calls looked up by name in the library the
// settings name, loaded at the first call (the program does not link against it).

#include "game_io/GpioBackends.h"

namespace pellindrow::GPIO {

template <typename Fn>
Fn WiringPiLines::function(Fn WiringPiLines::*slot, const char* symbol)
{
    std::lock_guard lock(mutex_);
    if (!(this->*slot))
        this->*slot = reinterpret_cast<Fn>(findFunction(handle_, library_, symbol));
    return this->*slot;
}

void WiringPiLines::setup()
{
    function(&WiringPiLines::setup_, "wiringPiSetupGpio")();
}

void WiringPiLines::pinMode(int pin, int mode, int)
{
    // wiringPi has no first level: the caller writes the idle level next.
    function(&WiringPiLines::pinMode_, "pinMode")(pin, mode);
}

void WiringPiLines::write(int pin, int value)
{
    function(&WiringPiLines::write_, "digitalWrite")(pin, value);
}

int WiringPiLines::read(int pin)
{
    return function(&WiringPiLines::read_, "digitalRead")(pin);
}

}  // namespace pellindrow::GPIO
