#pragma once
// The coin-ups the reader gives the game. A paid play's coin-up is a row of the journal
// (owed from the moment its charge is settled, given once its whole train has been
// pulsed), so a coin paid for is never lost to a kill, a power cut or a stop, and never
// given twice by this process. Free ones (free play, courtesy plays, a reverse coin
// line at the opening) move no money and are simply pulsed.
//
// A coin-up needs nothing of the window: one that is due is given even when the window
// closes first. Main thread.

#include <QObject>

namespace pellindrow {

class BackOffice;
class Settings;

namespace CoinUps {

// A free coin-up: the coin line pulsed on the pulse thread, the LED feedback
// scheduled. `lifetime` lives as long as `settings` (the feedback is dropped once it
// is gone).
void giveFree(Settings& settings, QObject* lifetime);
// The coin-up play `movement` paid for, `ms` from now; the row becomes coin_given once
// its train is over.
void givePaidLater(int ms, Settings& settings, BackOffice& backOffice, qint64 movement);
// Every coin-up the journal owes that is not on its way in this process yet, each
// `ms` from now and logged; returns how many.
int giveOwed(int ms, Settings& settings, BackOffice& backOffice);
// The play's coin-up is queued or being pulsed by this reader, or given and not
// written down yet.
bool onItsWay(BackOffice& backOffice, qint64 movement);

// For a stop of the process: the train on the line is pulsed to its end within
// `trainBoundMs` (those not begun are dropped and stay owed), then every coin-up given
// is written down, tried again every kStopWriteRetryMs while the store fails, for at
// most `writeBoundMs` on the reader's clock. Main thread.
inline constexpr int kStopWriteRetryMs = 100;
struct StopOutcome {
    int notBegun = 0;   // trains dropped before their start: still owed
    int unwritten = 0;  // given, and the store would not take it: given again at the next start
};
StopOutcome finishForStop(BackOffice& backOffice, int trainBoundMs, int writeBoundMs);

}  // namespace CoinUps
}  // namespace pellindrow
