#pragma once
// The reader's side of the game's lines: putting the pins into their working state,
// the idle level of the coin line and the pulse trains of a coin-up and a notch.
// Main thread, except NotchTrain, which the counting task may build too.

#include "game_io/PulseEngine.h"

namespace pellindrow {

class Settings;
struct SettingsFile;

namespace GameLines {

inline constexpr int CoinPulseWidthMs = 125;

// Level at which the coin line rests: 1 when App.CoinReverse is true, else 0.
int CoinIdleLevel(const Settings& app);
// The level that gives the game a coin: the other one.
int CoinPulseLevel(const Settings& app);

// Selects the way to the pins the settings name (gpio/backend and its library or chip).
void UseConfiguredGpio(const SettingsFile& file);

// App.SetUpGPIO: wiringPiSetupGpio (gpiod: the chip opened), coin line an output at
// its idle level, notch line an output at the level it has (wiringPi: no level
// written; gpiod: read first, then held at that level), ticket request an input.
// Selects the way to the pins the settings name first.
// Throws GpioUnavailable.
void SetUpGPIO(Settings& app);
// App.GameOff: the coin line back to its idle level. Throws GpioUnavailable.
void GameOff(Settings& app);

// One coin-up from the settings as they are now: whole part of App.CoinPulse pulses
// of 125 ms at the pulse level, each followed by App.CoinSpeed ms (whole part) at the
// idle level.
PulseTrain CoinUpTrain(const Settings& app);
// One ticket notch of `periodMs`: 90 % high, then 10 % low (each cut to whole ms).
PulseTrain NotchTrain(double periodMs);

// Gives one notch of `periodMs` on the calling thread and returns once its low phase
// has passed. Notches asked for by two threads at once (the counting task and a ticket
// advance on the main thread) are given one after the other, never interleaved, so
// the game never sees two notches merge into one. False when a GPIO call failed (the
// failure is reported); the notch was then not given whole.
// `edgeTargetsNs`, when given, receives the planned time of both edges.
// `beforeFall`, when given, runs while the line is still high, just before it falls;
// false leaves the line high (the game has not taken that ticket yet) and the notch is
// not given: the next notch's fall gives it.
bool Notch(double periodMs, std::vector<std::int64_t>* edgeTargetsNs = nullptr,
           std::function<bool()> beforeFall = {});

}  // namespace GameLines
}  // namespace pellindrow
