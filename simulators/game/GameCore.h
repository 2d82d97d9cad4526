#pragma once
// The game behind the stand-in GPIO libraries: what a reader's call does to it,
// whichever library's call it came through. Each stand-in (wiringpi_calls.cpp,
// gpiod_calls.cpp) is built with its own copy of the game (simgame.cpp).

#define SIMGAME_EXPORT extern "C" __attribute__((visibility("default")))

namespace simgame {

// The board's GPIO was opened: counted; -1 in the failure mode simgame_fail_setup.
int setup();
// The direction given to a pin (0 input, 1 output).
void setMode(int pin, int mode);
// A level driven onto a pin by the reader, logged with its time.
void write(int pin, int value);
// The level of a pin: the ticket request as the game drives it, else the last written.
int read(int pin);

}  // namespace simgame
