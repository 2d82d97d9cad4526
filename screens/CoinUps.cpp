#include "screens/CoinUps.h"

#include "backoffice/BackOffice.h"
#include "base/Clock.h"
#include "base/Log.h"
#include "base/SystemJournal.h"
#include "base/Settings.h"
#include "game_io/GameLines.h"
#include "game_io/PulseEngine.h"
#include "lighting/APA102.h"

#include <QHash>
#include <QSet>

#include <functional>

namespace pellindrow::CoinUps {

namespace {

// Plays whose coin-up this reader has queued and not yet written down as given, per
// back office (the reader's lifetime; main thread). A coin-up given while the store could
// not take the row stays here, and is written down at the next chance, so this reader
// never gives it again.
struct Bookkeeping {
    QSet<qint64> onTheirWay;
    QSet<qint64> givenNotWritten;
};

Bookkeeping& books(BackOffice& backOffice)
{
    static QHash<const BackOffice*, Bookkeeping> all;
    auto it = all.find(&backOffice);
    if (it == all.end()) {
        it = all.insert(&backOffice, {});
        QObject::connect(&backOffice, &QObject::destroyed, [key = &backOffice] { all.remove(key); });
    }
    return it.value();
}

void writeDownGiven(BackOffice& backOffice)
{
    Bookkeeping& b = books(backOffice);
    for (auto it = b.givenNotWritten.begin(); it != b.givenNotWritten.end();) {
        if (!backOffice.CoinGiven(*it))
            return;
        b.onTheirWay.remove(*it);
        it = b.givenNotWritten.erase(it);
    }
}

// The train and its feedback. When the train is over, `onPulseThread` runs at once on
// the pulse thread (so what it writes down is written even if the program is stopped
// right after the train) and `onMain` later on the main thread; both are told whether
// the train was pulsed whole (a GPIO failure stops it).
void pulse(Settings& settings, QObject* lifetime, std::function<bool(bool whole)> onPulseThread,
           std::function<void(bool whole, bool written)> onMain)
{
    callLater(50, &APA102::GreenFlash);
    PulseEngine::instance().submit(
        GameLines::CoinUpTrain(settings), [&settings, lifetime, onPulseThread, onMain](const PulseResult& result) {
            const bool whole = result.completed;
            const bool written = onPulseThread ? onPulseThread(whole) : true;
            callLater(0, [&settings, onMain, whole, written] {
                if (onMain)
                    onMain(whole, written);
                // A train stopped by a GPIO failure schedules no idle effect.
                if (!whole)
                    return;
                const bool freePlay = settings.FreePlay;
                callLater(2000, freePlay ? &APA102::OrangeSolid : &APA102::RainbowCycle);
            }, lifetime);
        });
}

}  // namespace

void giveFree(Settings& settings, QObject* lifetime)
{
    pulse(settings, lifetime, {}, {});
}

void givePaidLater(int ms, Settings& settings, BackOffice& backOffice, qint64 movement)
{
    if (movement == 0 || books(backOffice).onTheirWay.contains(movement))
        return;
    books(backOffice).onTheirWay.insert(movement);
    // The settings record and the back office live as long as the reader; the window
    // may be gone by then.
    callLater(ms, [&settings, &backOffice, movement] {
        pulse(
            settings, &backOffice,
            [&backOffice, movement](bool whole) { return whole && backOffice.CoinGiven(movement); },
            [&backOffice, movement](bool whole, bool written) {
                // Not given whole: still owed, given again at the next opening.
                if (!whole || written) {
                    books(backOffice).onTheirWay.remove(movement);
                    writeDownGiven(backOffice);
                    return;
                }
                JournalMsg(QStringLiteral("journal: coin-up of play %1 given; written down as soon as the store works")
                               .arg(movement));
                books(backOffice).givenNotWritten.insert(movement);
            });
    }, &backOffice);
}

int giveOwed(int ms, Settings& settings, BackOffice& backOffice)
{
    writeDownGiven(backOffice);
    const QList<Movement> owed = backOffice.outbox().journalRead([](sqlite3* db) {
        return journal::rows(db, QStringLiteral("kind=? AND step=?"), {movement::Play, movement::CoinOwed});
    });
    int given = 0;
    for (const Movement& m : owed) {
        if (onItsWay(backOffice, m.id))
            continue;
        JournalMsg(QStringLiteral("journal: coin-up owed for play %1 (card %2, %3, made %4) given now")
                       .arg(m.id)
                       .arg(m.card, m.amount, m.madeAt.toString(Qt::ISODate)),
                   LogPriority::Warning);
        givePaidLater(ms, settings, backOffice, m.id);
        ++given;
    }
    return given;
}

bool onItsWay(BackOffice& backOffice, qint64 movement)
{
    return books(backOffice).onTheirWay.contains(movement);
}

}  // namespace pellindrow::CoinUps
