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
#include <mutex>

namespace pellindrow::CoinUps {

namespace {

// Plays whose coin-up this reader has queued and not yet written down as given, per
// back office (the reader's lifetime; main thread).
struct Bookkeeping {
    QSet<qint64> onTheirWay;
};

Bookkeeping& books(BackOffice& backOffice);

// Coin-ups given whole whose "given" the store could not take when their train ended,
// per back office. Filled on the pulse thread as the train ends, so that a stop right
// after it finds them even before the main thread has heard of the train; they are
// written down at the next chance (and before the process ends on a stop), so this
// reader never gives them again.
struct Unwritten {
    std::mutex mutex;  // guards ids
    QHash<const BackOffice*, QSet<qint64>> ids;
};

Unwritten& unwritten()
{
    static Unwritten* u = new Unwritten;  // the pulse thread may still call as the process ends
    return *u;
}

void keepUnwritten(const BackOffice& backOffice, qint64 movement)
{
    Unwritten& u = unwritten();
    std::lock_guard lock(u.mutex);
    u.ids[&backOffice].insert(movement);
}

bool isUnwritten(const BackOffice& backOffice, qint64 movement)
{
    Unwritten& u = unwritten();
    std::lock_guard lock(u.mutex);
    const auto it = u.ids.constFind(&backOffice);
    return it != u.ids.constEnd() && it->contains(movement);
}

Bookkeeping& books(BackOffice& backOffice)
{
    static QHash<const BackOffice*, Bookkeeping> all;
    auto it = all.find(&backOffice);
    if (it == all.end()) {
        it = all.insert(&backOffice, {});
        QObject::connect(&backOffice, &QObject::destroyed, [key = &backOffice] {
            all.remove(key);
            Unwritten& u = unwritten();
            std::lock_guard lock(u.mutex);
            u.ids.remove(key);
        });
    }
    return it.value();
}

// Writes down what it can of the coin-ups given and not written; how many are left.
int writeDownGiven(BackOffice& backOffice)
{
    QSet<qint64> left;
    {
        Unwritten& u = unwritten();
        std::lock_guard lock(u.mutex);
        left = u.ids.value(&backOffice);
    }
    Bookkeeping& b = books(backOffice);
    for (auto it = left.begin(); it != left.end();) {
        if (!backOffice.CoinGiven(*it))
            break;
        {
            Unwritten& u = unwritten();
            std::lock_guard lock(u.mutex);
            u.ids[&backOffice].remove(*it);
        }
        b.onTheirWay.remove(*it);
        it = left.erase(it);
    }
    return static_cast<int>(left.size());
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
            [&backOffice, movement](bool whole) {
                if (!whole)
                    return false;
                if (backOffice.CoinGiven(movement))
                    return true;
                keepUnwritten(backOffice, movement);
                return false;
            },
            [&backOffice, movement](bool whole, bool written) {
                // Not given whole: still owed, given again at the next opening.
                if (!whole || written) {
                    books(backOffice).onTheirWay.remove(movement);
                    writeDownGiven(backOffice);
                    return;
                }
                if (isUnwritten(backOffice, movement))
                    JournalMsg(QStringLiteral("journal: coin-up of play %1 given; written down as soon as the store works")
                                   .arg(movement));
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
    return books(backOffice).onTheirWay.contains(movement) || isUnwritten(backOffice, movement);
}

StopOutcome finishForStop(BackOffice& backOffice, int trainBoundMs, int writeBoundMs)
{
    StopOutcome out;
    PulseEngine& pulses = PulseEngine::instance();
    out.notBegun = pulses.dropQueued();
    pulses.waitIdle(trainBoundMs);
    // What is in memory goes with the process: a coin-up given and not written down
    // would be given again by the next start. The store gets a few more tries while
    // it fails; one that stays broken leaves the coin-up owed (given again whole,
    // never too few).
    Clock& clock = Clock::instance();
    const qint64 until = clock.nowMs() + writeBoundMs;
    while ((out.unwritten = writeDownGiven(backOffice)) > 0 && clock.nowMs() < until)
        clock.sleepMs(kStopWriteRetryMs);
    return out;
}

}  // namespace pellindrow::CoinUps
