#pragma once
// A scripted customer journey for machines without a display: it drives the real
// reader window as a customer and the simulated game would, prints each step and
// saves a picture of every screen it passes through.

#include <QString>

namespace pellindrow {
class App;
class Settings;
}

namespace pellindrow::sim {
class KioskMachine;
class SimGame;
}

namespace pellindrow::demo {

using sim::SimGame;

// Runs the journey on `app`; returns the process exit code (0 when every step went as
// expected).
int runJourney(App& app, SimGame& game, const QString& shotDir);
// The kiosk journey: points won on the simulated machine, collected with a card.
int runKioskJourney(App& app, sim::KioskMachine& machine, const QString& shotDir);

// The name of the screen the reader shows (its screen flag), "(none)" before any.
QString screenName(const Settings& app);

}  // namespace pellindrow::demo
