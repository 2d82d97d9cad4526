// The wiringPi calls the reader makes, answered by the game (libwiringPi.so).

#include "GameCore.h"

SIMGAME_EXPORT int wiringPiSetupGpio(void)
{
    return simgame::setup();
}

SIMGAME_EXPORT void pinMode(int pin, int mode)
{
    simgame::setMode(pin, mode);
}

SIMGAME_EXPORT void digitalWrite(int pin, int value)
{
    simgame::write(pin, value);
}

SIMGAME_EXPORT int digitalRead(int pin)
{
    return simgame::read(pin);
}
