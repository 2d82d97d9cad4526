// Fault run of the kiosk link: many kiosk sessions against the simulated machine on a
// manual clock, each with a fault drawn at random (seeded) from the machine's named
// behaviours, back-office refusals and restarts of the reader. A stand-in for the main
// window plays the card flow around the session: it counts the points while they grow,
// pays out through ElautTransfer, and has a member of staff reset the machine when
// the reader asks for it.
//
// Usage: pellindrow-kiosk-faultrun [--sessions N] [--seed S]
// Prints points won, credited, credited twice, stranded; exits 1 when any point was
// credited twice.

#include "KioskMachine.h"
#include "MachineLine.h"
#include "base/Clock.h"
#include "backoffice/Reply.h"
#include "base/TextValues.h"
#include "kiosk/KioskSession.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

using namespace pellindrow;
using sim::KioskBehaviour;
using sim::KioskMachine;
using sim::MachineLine;

namespace {

struct Ledger {
    std::mutex mutex;  // guards everything below (records come from the link's thread)
    long won = 0;
    long credited = 0;
    long doubled = 0;      // credited beyond what had been won and not yet credited
    long uncredited = 0;   // won, on the machine, not credited
    long lostCleared = 0;  // uncredited points the machine cleared
    long wipedByStaff = 0; // uncredited points a staff reset removed
    int records = 0, refusals = 0;
};

class Host : public KioskHost {
public:
    Host(Ledger& ledger, unsigned seed) : ledger_(ledger), rng_(seed) {}
    void log(const QString&) override {}
    void showMessage(const QString& t) override { resetAsked += t == QLatin1String("Reset Yellow Kiosk"); }
    void showOutOfOrderScreen() override { ++outOfOrderScreens; }
    void showKioskPleaseWaitScreen() override {}
    void showMainWindow() override {}
    void startPleaseWaitTimer() override { transferDone = true; }
    void setStatusLoopPeriod(int) override {}
    QString eTicketBalance() const override { return balance; }
    void setETicketBalance(const QString& v) override { balance = v; }
    QString eTicketBarcode() const override { return QStringLiteral("4711"); }
    void unbindCards() override {}
    bool outOfOrder() const override { return OutOfOrder; }
    void takeOutOfOrder() override { OutOfOrder = true; }
    QString recordPoints(const QString&, const QString& points) override
    {
        std::lock_guard lock(ledger_.mutex);
        if (std::uniform_int_distribution<>(0, 9)(rng_) == 0) {
            ++ledger_.refusals;
            return QStringLiteral("3");
        }
        const long amount = static_cast<long>(numericValue(points));
        ++ledger_.records;
        ledger_.credited += amount;
        if (amount > ledger_.uncredited) {
            ledger_.doubled += amount - ledger_.uncredited;
            ledger_.uncredited = 0;
        } else {
            ledger_.uncredited -= amount;
        }
        return QStringLiteral("1");
    }

    QString balance = QStringLiteral("0");
    bool OutOfOrder = false;
    bool transferDone = false;
    int resetAsked = 0;
    int outOfOrderScreens = 0;

private:
    Ledger& ledger_;
    std::mt19937 rng_;  // the back office's own dice, used under ledger_.mutex
};

class Run {
public:
    Run(unsigned seed) : rng_(seed), host_(ledger_, seed + 1)
    {
        Clock::install(&clock_);
        startReader();
    }
    ~Run()
    {
        session_.reset();
        Clock::install(nullptr);
    }

    void session()
    {
        const int points = std::uniform_int_distribution<>(1, 50)(rng_);
        const KioskBehaviour fault = drawFault();
        const int faultAt = std::uniform_int_distribution<>(0, 2)(rng_);  // 0 play, 1 transfer, 2 after
        {
            std::lock_guard lock(ledger_.mutex);
            ledger_.won += points;
            ledger_.uncredited += points;
        }
        if (faultAt == 0)
            setFault(fault);
        machine_.win(points);
        runFor(std::uniform_int_distribution<>(3000, 9000)(rng_));
        count();
        if (std::uniform_int_distribution<>(0, 19)(rng_) == 0)
            restartReader();
        if (faultAt == 1)
            setFault(fault);
        payout();
        if (faultAt == 2)
            setFault(fault);
        runFor(8000);
        setFault(KioskBehaviour::Normal);
        runFor(8000);
        count();
        staff();
        noteMachine();
    }

    void report()
    {
        std::lock_guard lock(ledger_.mutex);
        std::printf("sessions:                  %d\n", sessions_);
        std::printf("faults injected:           %d\n", faults_);
        std::printf("reader restarts:           %d\n", restarts_);
        std::printf("back-office refusals:      %d\n", ledger_.refusals);
        std::printf("staff resets asked for:    %d\n", staffResets_);
        std::printf("points won:                %ld\n", ledger_.won);
        std::printf("points credited:           %ld\n", ledger_.credited);
        std::printf("double credits (points):   %ld\n", ledger_.doubled);
        std::printf("points stranded on machine:%ld (uncredited; still there at the end: %ld, removed by a staff reset: %ld)\n",
                    ledger_.uncredited + ledger_.wipedByStaff, ledger_.uncredited, ledger_.wipedByStaff);
        std::printf("points cleared uncredited: %ld\n", ledger_.lostCleared);
    }
    long doubled()
    {
        std::lock_guard lock(ledger_.mutex);
        return ledger_.doubled;
    }
    int sessions_ = 0;

private:
    KioskBehaviour drawFault()
    {
        static const KioskBehaviour faults[] = {
            KioskBehaviour::Normal, KioskBehaviour::Silent, KioskBehaviour::Garbage,
            KioskBehaviour::WrongLetter, KioskBehaviour::TwoRepliesInOneBurst, KioskBehaviour::ClearRefused,
            KioskBehaviour::KeepsPointsAfterClear, KioskBehaviour::Vanished};
        return faults[std::uniform_int_distribution<>(0, 7)(rng_)];
    }
    void setFault(KioskBehaviour b)
    {
        faults_ += b != KioskBehaviour::Normal;
        machine_.setBehaviour(b);
    }
    void startReader()
    {
        auto line = std::make_unique<MachineLine>(machine_);
        session_ = std::make_unique<KioskSession>(host_, std::move(line), dir_.filePath("kiosk-cleared-points"));
        session_->ElautKioskStart();
    }
    void restartReader()
    {
        ++restarts_;
        session_.reset();
        host_.balance = QStringLiteral("0");
        startReader();
    }
    void settle()
    {
        for (;;) {
            session_->waitIdle();
            QCoreApplication::sendPostedEvents();
            const qint64 due = clock_.nextDue();
            if (due < 0 || due > clock_.nowMs())
                return;
            clock_.advance(0);
        }
    }
    void runFor(qint64 ms)
    {
        settle();
        const qint64 until = clock_.nowMs() + ms;
        for (;;) {
            const qint64 due = clock_.nextDue();
            if (due < 0 || due > until) {
                clock_.advance(until - clock_.nowMs());
                settle();
                return;
            }
            clock_.advance(std::max<qint64>(0, due - clock_.nowMs()));
            settle();
        }
    }
    // The counting task: polls every 500 ms while the points grow, the timer poll off.
    void count()
    {
        if (!session_->StillAdding() || host_.OutOfOrder)
            return;
        session_->ElautGetPointsTimer.setMode(Timer::Mode::Off);
        for (int i = 0; i < 40 && session_->StillAdding(); ++i) {
            host_.balance = session_->GetPoints(host_.balance);
            runFor(500);
        }
        session_->ElautGetPointsTimer.setMode(Timer::Mode::Multiple);
    }
    // The payout: a kiosk always collects by swipe; the card is there, the points move.
    void payout()
    {
        if (host_.OutOfOrder || numericValue(host_.balance) <= 0)
            return;
        session_->ElautPleaseWait();
        host_.transferDone = false;
        session_->ElautTransfer();
        host_.balance = QStringLiteral("0");
        runFor(7000);
    }
    // Staff answer "Reset Yellow Kiosk": reset the machine and put the reader in order.
    void staff()
    {
        if (!host_.OutOfOrder)
            return;
        ++staffResets_;
        {
            std::lock_guard lock(ledger_.mutex);
            ledger_.wipedByStaff += ledger_.uncredited;
            ledger_.uncredited = 0;
        }
        machine_.operatorReset();
        host_.OutOfOrder = false;
        host_.balance = QStringLiteral("0");
        session_->ElautKioskStart();
        runFor(8000);
    }
    // Uncredited points that the machine no longer holds were cleared without credit.
    void noteMachine()
    {
        ++sessions_;
        std::lock_guard lock(ledger_.mutex);
        const long onMachine = machine_.points();
        if (ledger_.uncredited > onMachine) {
            ledger_.lostCleared += ledger_.uncredited - onMachine;
            ledger_.uncredited = onMachine;
        }
    }

    ManualClock clock_;
    QTemporaryDir dir_;
    KioskMachine machine_;
    Ledger ledger_;
    std::mt19937 rng_;
    Host host_;
    std::unique_ptr<KioskSession> session_;
    int faults_ = 0, restarts_ = 0, staffResets_ = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int sessions = 1000;
    unsigned seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--sessions"))
            sessions = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--seed"))
            seed = static_cast<unsigned>(std::atoi(argv[i + 1]));
    }
    Run run(seed);
    for (int i = 0; i < sessions; ++i)
        run.session();
    std::printf("seed:                      %u\n", seed);
    run.report();
    return run.doubled() == 0 ? 0 : 1;
}
