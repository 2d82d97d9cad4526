#pragma once
// The parts the kiosk fault runs share (the kiosk's own run, tests/kiosk, and the
// journal's, tests/journal): where a kiosk reader is in a payout, what the machine does
// wrong in one session, and the staff who answer "Reset Yellow Kiosk".
//
// Header only: a program that includes it links simkiosk_lib.

#include "base/Settings.h"
#include "kiosk/KioskSession.h"
#include "screens/MainScreen.h"
#include "simulators/kiosk/SimKiosk.h"

#include <QtGlobal>

#include <iterator>
#include <optional>
#include <random>

namespace pellindrow::test {

// Where a kiosk reader is, for a killer to aim at and to tell where its kills landed.
// The first that holds wins, in this order.
enum class KioskStep {
    OutOfOrder,  // the machine stopped answering or kept points it was told to clear
    Held,        // a points row is recorded and not yet cleared from the machine
    Transfer,    // the please-wait screen: settle, disable, read, record
    Collect,     // the collect screen is up
    Counting,    // the counting task follows the points as they grow
    Idle,
};

// Main thread of the reader.
inline KioskStep kioskStep(const Settings& app, MainScreen& screen)
{
    KioskSession* kiosk = screen.kiosk();
    if (app.OutOfOrder || app.Showing_OutOfOrder)
        return KioskStep::OutOfOrder;
    if (kiosk && kiosk->heldRow() != 0)
        return KioskStep::Held;
    if (app.Showing_PleaseWait)
        return KioskStep::Transfer;
    if (app.Showing_SwipeToCollect)
        return KioskStep::Collect;
    if (screen.UITask.isRunning())
        return KioskStep::Counting;
    return KioskStep::Idle;
}

// What the machine does wrong in one session, drawn from the run's random stream at the
// session's start: in one session in three a named fault for a while (one that shows
// only at the clear starts once the points are recorded), and in one in four more
// points won in the settle before the transfer's Disable. The machine is left normal
// when the fault is over.
class KioskSessionFaults {
public:
    KioskSessionFaults(sim::SimKiosk& kiosk, std::mt19937& rng, qint64 now) : kiosk_(kiosk), rng_(rng)
    {
        static const sim::KioskBehaviour kFaults[] = {
            sim::KioskBehaviour::Silent,       sim::KioskBehaviour::Garbage,
            sim::KioskBehaviour::WrongLetter,  sim::KioskBehaviour::TwoRepliesInOneBurst,
            sim::KioskBehaviour::ClearRefused, sim::KioskBehaviour::KeepsPointsAfterClear,
            sim::KioskBehaviour::Vanished};
        if (std::uniform_int_distribution<>(0, 2)(rng_) == 0) {
            fault_ = kFaults[std::uniform_int_distribution<>(0, static_cast<int>(std::size(kFaults)) - 1)(rng_)];
            atTheClear_ = *fault_ == sim::KioskBehaviour::ClearRefused ||
                          *fault_ == sim::KioskBehaviour::KeepsPointsAfterClear;
            from_ = now + std::uniform_int_distribution<>(0, 400)(rng_);
            until_ = from_ + std::uniform_int_distribution<>(20, 400)(rng_);
        }
        faulted_ = fault_.has_value();
        settleWin_ = std::uniform_int_distribution<>(0, 3)(rng_) == 0;
    }
    ~KioskSessionFaults() { end(); }
    KioskSessionFaults(const KioskSessionFaults&) = delete;
    KioskSessionFaults& operator=(const KioskSessionFaults&) = delete;

    // Every tick of the session: `held` and `transfer` as kioskStep says.
    void step(qint64 now, bool held, bool transfer)
    {
        if (fault_ && atTheClear_ && held) {
            atTheClear_ = false;
            from_ = now;
            until_ = now + 100;
        }
        if (fault_ && !atTheClear_ && !on_ && now >= from_ && now < until_) {
            kiosk_.setBehaviour(*fault_);
            on_ = true;
        }
        if (on_ && now >= until_) {
            kiosk_.setBehaviour(sim::KioskBehaviour::Normal);
            on_ = false;
            fault_.reset();
        }
        if (settleWin_ && transfer && kiosk_.machine().play(std::uniform_int_distribution<>(1, 9)(rng_))) {
            settleWin_ = false;
            settleWon_ = true;
        }
    }
    // The machine is normal again (or was never otherwise) and no fault is to come.
    bool over() const { return !fault_; }
    // The session ends: a fault still on is ended.
    void end()
    {
        if (on_)
            kiosk_.setBehaviour(sim::KioskBehaviour::Normal);
        on_ = false;
        fault_.reset();
    }
    bool faulted() const { return faulted_; }
    bool settleWon() const { return settleWon_; }

private:
    sim::SimKiosk& kiosk_;
    std::mt19937& rng_;
    std::optional<sim::KioskBehaviour> fault_;
    bool atTheClear_ = false, on_ = false, faulted_ = false, settleWin_ = false, settleWon_ = false;
    qint64 from_ = 0, until_ = 0;
};

// Staff at the machine: each "Reset Yellow Kiosk" the readers put up (counted by the
// reader's view) is answered with an operator's reset; the points it wipes are points
// the reader said it had credited.
class KioskStaff {
public:
    void answer(int resetsAsked, sim::KioskMachine& machine)
    {
        if (resetsAsked == seen_)
            return;
        seen_ = resetsAsked;
        ++resets;
        machine.operatorReset();
    }
    int resets = 0;

private:
    int seen_ = 0;
};

// The text a kiosk reader asks staff with.
inline const QString kResetKioskMessage = QStringLiteral("Reset Yellow Kiosk");

}  // namespace pellindrow::test
