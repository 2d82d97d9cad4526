#pragma once
// A small panel beside the reader that plays the game: coins received, a button to
// win tickets, tickets paid, and the colour the LED strip would show.

#include "base/Clock.h"

#include <QLabel>
#include <QWidget>

namespace pellindrow {
class App;
}

namespace pellindrow::sim {
class KioskMachine;
class SimGame;
}

namespace pellindrow::demo {

using sim::SimGame;

class GamePanel : public QWidget {
    Q_OBJECT
public:
    // With `kiosk`, the panel also plays the Elaut machine behind the reader's serial
    // line: points won on it, and the points it holds.
    GamePanel(App& app, SimGame& game, sim::KioskMachine* kiosk = nullptr);

private:
    void refresh();
    void swipe(const QString& card);

    App& app_;
    SimGame& game_;
    sim::KioskMachine* kiosk_;
    QLabel* points_ = nullptr;
    QLabel* coins_;
    QLabel* tickets_;
    QLabel* line_;
    QLabel* led_;
    QLabel* screen_;
    Timer refreshTimer_{200, this};
};

// The LED colour an effect script shows, by the script's name ("" when none runs).
QString ledDescription(const QString& commandLine, QColor* colour);

}  // namespace pellindrow::demo
