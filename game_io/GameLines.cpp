#include "game_io/GameLines.h"

#include "base/Settings.h"
#include "base/TextValues.h"
#include "game_io/Gpio.h"

#include <cmath>
#include <mutex>

namespace pellindrow::GameLines {
namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;

// Whole milliseconds toward zero, kept in the range a sleep can take.
std::int64_t wholeMs(double value)
{
    // Only NaN differs from itself. It has to be caught before the cast below, which is undefined
    // for NaN.
    if (!(value == value))
        return 0;
    const double cut = std::trunc(value);
    // The limit is one day in milliseconds; times kNsPerMs it gives 8.64e13, well inside 64 bits.
    if (cut > 86'400'000.0)
        return 86'400'000;
    if (cut < -86'400'000.0)
        return -86'400'000;
    return static_cast<std::int64_t>(cut);
}

}  // namespace

void UseConfiguredGpio(const SettingsFile& file)
{
    // Any other backend name, including an empty one, falls through to wiringPi.
    if (file.gpioBackend == QLatin1String("gpiod"))
        GPIO::Use(GPIO::Backend::Gpiod, file.gpiodLibrary, file.gpioChip);
    else
        GPIO::Use(GPIO::Backend::WiringPi, file.gpioLibrary);
}

int CoinIdleLevel(const Settings& app)
{
    return app.CoinReverse ? GPIO::High : GPIO::Low;
}

int CoinPulseLevel(const Settings& app)
{
    return app.CoinReverse ? GPIO::Low : GPIO::High;
}

void SetUpGPIO(Settings& app)
{
    UseConfiguredGpio(app.file);
    GPIO::SetupGPIO();
    GPIO::PinMode(GPIO::CoinPin, GPIO::Output, CoinIdleLevel(app));
    GPIO::DigitalWrite(GPIO::CoinPin, CoinIdleLevel(app));
    // The notch line is taken at the level it has. A reader that died mid-notch left it
    // high, and that notch belongs to the next one given, whose count is kept before it
    // falls (or to the payout's resume, when the journal says it was counted). Taken
    // low, it would fall here and the game would take a ticket that nothing counted.
    // (wiringPi writes no level here; on the character device a request sets one.)
    const int notchLevel = GPIO::DigitalRead(GPIO::NotchPin) != 0 ? GPIO::High : GPIO::Low;
    GPIO::PinMode(GPIO::NotchPin, GPIO::Output, notchLevel);
    GPIO::PinMode(GPIO::TicketRequestPin, GPIO::Input);
}

void GameOff(Settings& app)
{
    GPIO::DigitalWrite(GPIO::CoinPin, CoinIdleLevel(app));
}

PulseTrain CoinUpTrain(const Settings& app)
{
    PulseTrain train;
    train.pin = GPIO::CoinPin;
    train.activeLevel = CoinPulseLevel(app);
    train.idleLevel = CoinIdleLevel(app);
    // Passes are made while the pass counter is at most v - 1: the whole part of v
    // for v of at least 1, none below.
    const double v = numericValue(app.CoinPulse);
    // A setting of 2.7 gives 2 pulses and 0.9 gives none; NaN fails the comparison and also gives
    // none. The cap keeps the cast within int.
    train.count = v >= 1.0 ? static_cast<int>(std::min(std::floor(v), 1'000'000.0)) : 0;
    train.activeNs = CoinPulseWidthMs * kNsPerMs;
    train.restNs = wholeMs(numericValue(app.CoinSpeed)) * kNsPerMs;
    train.purpose = QStringLiteral("coin-up");
    return train;
}

PulseTrain NotchTrain(double periodMs)
{
    PulseTrain train;
    train.pin = GPIO::NotchPin;
    train.activeLevel = GPIO::High;
    train.idleLevel = GPIO::Low;
    train.count = 1;
    // Both parts are cut separately, so the notch can be shorter than asked: 125 ms becomes 112
    // high and 12 low, 124 in total.
    train.activeNs = wholeMs(periodMs * 0.9) * kNsPerMs;
    train.restNs = wholeMs(periodMs * 0.1) * kNsPerMs;
    train.purpose = QStringLiteral("ticket notch");
    return train;
}

bool Notch(double periodMs, std::vector<std::int64_t>* edgeTargetsNs, std::function<bool()> beforeFall)
{
    static std::mutex notchLine;  // one notch on the line at a time
    PulseTrain train = NotchTrain(periodMs);
    train.beforeIdle = std::move(beforeFall);
    // Held until the run returns, low phase included, so a second caller waits for the whole
    // notch.
    std::lock_guard lock(notchLine);
    PulseResult result = PulseEngine::run(train, edgeTargetsNs != nullptr);
    if (edgeTargetsNs)
        *edgeTargetsNs = std::move(result.edgeTargetsNs);
    return result.completed && result.pulsesGiven == 1 && !result.held;
}

}  // namespace pellindrow::GameLines
