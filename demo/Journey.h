#pragma once
// A scripted customer journey for machines without a display: it drives the real
// reader window as a customer and the simulated game would, prints each step and
// saves a picture of every screen it passes through.

#include <QString>

namespace pellindrow::sim {
class KioskMachine;
class SimGame;
}

namespace pellindrow::demo {

using sim::SimGame;

// Runs the journey; returns the process exit code (0 when every step went as expected).
int runJourney(SimGame& game, const QString& shotDir);
// The kiosk journey: points won on the simulated machine, collected with a card.
int runKioskJourney(sim::KioskMachine& machine, const QString& shotDir);

}  // namespace pellindrow::demo
