#pragma once
// The kiosk sessions of the journal's fault run: a second reader process, configured
// by the back office as an Elaut kiosk's (game class 5, swipe to collect), against the
// same back office through the same fault proxy as the game's reader, serving a
// simulated kiosk on a pseudo-terminal (simulators/kiosk). Its sessions are drawn from
// the run's random stream: a player wins points on the machine, now and then the
// machine misbehaves or more points come in the settle before the transfer, the winner
// swipes a card on the collect screen (now and then one the back office does not
// know), and staff reset the machine when the reader asks them to. The reader is
// killed and stopped at random instants as the game's reader is, some of the kills
// aimed between a points record and the machine's clear, and its store fails now and
// then.
//
// The machine outlives every reader and counts on its own side where its points went;
// the back office's ledger says what was credited. The promise:
//   points cleared (by the machine's clear, or by staff after a credited transfer the
//   machine kept) = points credited to the cards by the kiosk's records,
// lost 0, doubled 0.
//
// Main thread of the driver.

#include "ReaderProcess.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <random>

namespace pellindrow::sim {
class SimKiosk;
}

namespace pellindrow::test {

class KioskSessionFaults;
class KioskStaff;

class KioskLane {
public:
    // The kiosk's device in the back office.
    static inline const QString kCode = QStringLiteral("FAULTRUN-KIOSK");
    static inline const QString kDevice = QStringLiteral("32");
    // Its entry in the back office's seed ("devices"), and in its "status".
    static QString deviceJson();
    static QString statusJson();

    // `rng` is the run's random stream; `card(unknown)` gives the next card a winner
    // swipes (a known card, or one the back office does not know).
    KioskLane(const QString& dir, std::mt19937& rng, const QElapsedTimer& clock, std::function<QString(bool)> card);
    ~KioskLane();

    // `reader`: office, secret, scale and store faults (the rest is the lane's).
    bool setUp(ReaderArgs reader, unsigned seed);

    // One turn of the driver's loop: the reader's end and start, its killer, the
    // machine's session and the winner at the collect screen.
    void tick(qint64 now, bool newSessions, bool kills, int killMeanMs, double stopShare, double aimShare);
    // Sessions begun (a player won points on the machine).
    long sessions() const { return sessions_; }

    // The end of the run: no machine faults from now on, the store no longer fails (from
    // the reader's next start), and the reader is stopped and started again with that.
    void quiet();
    // Everything is paid out: the machine is empty and enabled, the reader idle, no
    // points row waits and no record is waiting. The reader is stopped to read its
    // journal and started again unless it was settled.
    bool settled();

    // Prints the kiosk's lines of the summary: `credited` and `refusedAtOffice` are the
    // points of the kiosk's records the back office's ledger accepted and refused.
    // Fault classes that never struck are added to `missing`. Returns the broken rules.
    long report(qint64 credited, qint64 refusedAtOffice, QStringList& missing);

private:
    bool settledOut() const;
    void handleEnd();
    void collectSwipes(qint64 now);
    void compareWithJournal(qint64 now);

    QString dir_;
    std::mt19937& rng_;
    const QElapsedTimer& clock_;
    std::function<QString(bool)> card_;
    std::unique_ptr<sim::SimKiosk> kiosk_;
    std::unique_ptr<ReaderProcess> reader_;
    std::unique_ptr<KioskStaff> staff_;
    std::unique_ptr<KioskSessionFaults> faults_;

    enum class State { Between, Playing, Paying };
    State state_ = State::Between;
    qint64 playAt_ = -1, sessionUntil_ = 0, collectAt_ = -1;

    long sessions_ = 0, machineFaults_ = 0, settleWins_ = 0, sessionsOverTime_ = 0, notPlayed_ = 0;
    long collectSwipes_ = 0, unknownSwipes_ = 0;
    int restartsAsked_ = 0, unexpectedEnds_ = 0;
    qint64 apartSeen_ = 0;
};

}  // namespace pellindrow::test
