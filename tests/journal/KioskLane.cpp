#include "KioskLane.h"

#include "backoffice/Journal.h"
#include "backoffice/Outbox.h"
#include "simulators/kiosk/SimKiosk.h"
#include "tests/support/KioskFaultParts.h"

#include <QDir>

#include <algorithm>
#include <cstdio>

namespace pellindrow::test {

namespace {

// A session waits for its machine this long (the run's clock) before it counts as
// over time: a transfer with a back office that does not answer takes its 2 s tries,
// and a machine out of order waits for the status loop.
constexpr int kSessionBoundMs = 8000;

// What the kiosk reader's journal holds, read through the technician's own lists.
struct KioskJournal {
    bool ok = false;
    JournalTotals totals;
    int recordsWaiting = 0, recordsUnconfirmed = 0, recordsRefused = 0;
    int rowsForStaff = 0;
};

KioskJournal readKioskJournal(const QString& home)
{
    KioskJournal j;
    const QString folder = home + QStringLiteral("/Pellindrow/outbox");
    QList<Movement> attention;
    QList<Outbox::Record> records;
    if (!Outbox::listMovements(folder, attention, j.totals, nullptr) || !Outbox::listRecords(folder, records, nullptr))
        return j;
    for (const Movement& m : attention)
        j.rowsForStaff += m.kind == movement::Kiosk ? 1 : 0;
    for (const Outbox::Record& r : records) {
        if (r.state == Outbox::Pending || r.state == Outbox::Sending)
            ++j.recordsWaiting;
        else if (r.state == Outbox::Unconfirmed)
            ++j.recordsUnconfirmed;
        else if (r.state == Outbox::Refused)
            ++j.recordsRefused;
    }
    j.ok = true;
    return j;
}

}  // namespace

QString KioskLane::deviceJson()
{
    return QStringLiteral(
               R"( {"code": "%1", "device_id": "%2", "location_id": "1", "description": "Fault run kiosk",
  "price1_1": "1.00", "price2_1": "1.00", "price3_1": "1.00", "price4_1": "1.00",
  "ticketspeed": "4", "lockout_seconds": "0", "gameclassification": "5",
  "coinpulses": "1", "coinspeed": "10", "coinreverse": "0", "freeplay": "0",
  "screenorientation": "Normal", "randompayout": "0", "swipemultiplier": "0",
  "outoforder": "0", "activeblinkcolorclass": "", "swipetocollect": "1",
  "eachticketworth": "1", "pricecode": "11"})")
        .arg(kCode, kDevice);
}

QString KioskLane::statusJson()
{
    return QStringLiteral(R"("%1": {"freeplay": "0", "outoforder": "0", "activeblinkcolorclass": ""})").arg(kDevice);
}

KioskLane::KioskLane(const QString& dir, std::mt19937& rng, const QElapsedTimer& clock,
                     std::function<QString(bool)> card)
    : dir_(dir), rng_(rng), clock_(clock), card_(std::move(card)), staff_(std::make_unique<KioskStaff>())
{
}

KioskLane::~KioskLane()
{
    // The machine's session (and its fault) before the machine, the reader first.
    faults_.reset();
    reader_.reset();
}

bool KioskLane::setUp(ReaderArgs r, unsigned seed)
{
    kiosk_ = std::make_unique<sim::SimKiosk>(dir_ + QStringLiteral("/ttyKIOSK"));
    if (!kiosk_->ok())
        return false;
    r.home = dir_ + QStringLiteral("/kiosk-reader");
    r.code = kCode;
    r.pageFile = dir_ + QStringLiteral("/kiosk-page");
    r.collect = true;
    r.kioskDevice = kiosk_->devicePath();
    // The kiosk's reader has no game lines: its own simulated game, in its process.
    reader_ = std::make_unique<ReaderProcess>(QStringLiteral("kiosk"), r, QString(), seed, clock_);
    if (!reader_->page())
        return false;
    reader_->start();
    return true;
}

bool KioskLane::settledOut() const
{
    const sim::KioskMachine& m = kiosk_->machine();
    return m.points() == 0 && m.enabled() && reader_->ready() && reader_->phase() == ReaderPhase::Idle;
}

void KioskLane::handleEnd()
{
    const auto how = reader_->reap();
    if (!how)
        return;
    restartsAsked_ += *how == ReaderProcess::End::Restart ? 1 : 0;
    unexpectedEnds_ += *how == ReaderProcess::End::Unexpected ? 1 : 0;
    reader_->start();
}

// The winner comes to the collect screen a moment after it shows (whatever brought the
// points there: this session's, or points a refused record left on the machine); now
// and then a card the back office does not know comes first, and the points stay for
// the next swipe.
void KioskLane::collectSwipes(qint64 now)
{
    if (!reader_->ready() || reader_->phase() != ReaderPhase::Collect) {
        collectAt_ = -1;
        return;
    }
    if (collectAt_ < 0) {
        collectAt_ = now + std::uniform_int_distribution<int>(30, 150)(rng_);
        return;
    }
    if (now < collectAt_)
        return;
    const bool unknown = std::uniform_real_distribution<double>(0, 1)(rng_) < 0.1;
    reader_->swipe(card_(unknown));
    ++collectSwipes_;
    unknownSwipes_ += unknown ? 1 : 0;
    collectAt_ = now + std::uniform_int_distribution<int>(30, 150)(rng_);
}

void KioskLane::tick(qint64 now, bool newSessions, bool kills, int killMeanMs, double stopShare, double aimShare)
{
    handleEnd();
    ReaderProcess& r = *reader_;
    if (kills)
        r.killer(now, killMeanMs, stopShare);
    r.watchStop(now, 30000);
    staff_->answer(static_cast<int>(ReaderPage::get(r.page()->resetsAsked)), kiosk_->machine());
    collectSwipes(now);
    const ReaderPhase p = r.phase();
    switch (state_) {
    case State::Between:
        // A new game only on an empty, enabled machine whose reader is idle: the points
        // staff wipe are then always points the reader said it had credited.
        if (!newSessions || !settledOut())
            return;
        // A game takes its time (6 to 15 s on the reader's clock) before it pays: the
        // reader's first poll after a transfer sees the machine empty first.
        playAt_ = now + static_cast<qint64>(std::uniform_int_distribution<int>(6000, 15000)(rng_) /
                                            r.args().scale);
        state_ = State::Playing;
        return;
    case State::Playing: {
        if (now < playAt_)
            return;
        const int points = std::uniform_int_distribution<int>(1, 50)(rng_);
        // A machine a reader has disabled meanwhile (a kill, a stop) takes no play.
        if (!kiosk_->machine().play(points)) {
            ++notPlayed_;
            state_ = State::Between;
            return;
        }
        ++sessions_;
        faults_ = std::make_unique<KioskSessionFaults>(*kiosk_, rng_, now);
        machineFaults_ += faults_->faulted() ? 1 : 0;
        sessionUntil_ = now + kSessionBoundMs;
        // Now and then the next kill is aimed between the points record and the clear.
        if (kills && std::uniform_real_distribution<double>(0, 1)(rng_) < aimShare)
            r.aim(ReaderPhase::KioskHeld, 3);
        state_ = State::Paying;
        return;
    }
    case State::Paying:
        faults_->step(now, p == ReaderPhase::KioskHeld, p == ReaderPhase::KioskTransfer);
        if (faults_->over() && settledOut()) {
            settleWins_ += faults_->settleWon() ? 1 : 0;
            faults_.reset();
            state_ = State::Between;
            if (verbose)
                compareWithJournal(now);
        } else if (now >= sessionUntil_) {
            settleWins_ += faults_->settleWon() ? 1 : 0;
            faults_.reset();
            ++sessionsOverTime_;
            state_ = State::Between;
        }
        return;
    }
}

// With --verbose, at the end of each session that settled: the points that left the
// machine against those the reader's journal holds credited, said when they part (to
// find the session that broke the promise in a long run; the rows kept are the newest
// 1000, so only the first parting counts).
void KioskLane::compareWithJournal(qint64 now)
{
    const KioskJournal j = readKioskJournal(reader_->args().home);
    const sim::KioskMachine::Counters c = kiosk_->machine().counters();
    const qint64 apart = c.pointsCleared + c.pointsWiped - j.totals.kioskPointsCredited;
    if (!j.ok || apart == apartSeen_)
        return;
    apartSeen_ = apart;
    std::fprintf(stderr, "%.3f s: kiosk session %ld: machine gave up %ld (cleared %ld, reset %ld), journal credited %lld\n",
                 now / 1000.0, sessions_, c.pointsCleared + c.pointsWiped, c.pointsCleared, c.pointsWiped,
                 static_cast<long long>(j.totals.kioskPointsCredited));
}

void KioskLane::quiet()
{
    if (faults_) {
        settleWins_ += faults_->settleWon() ? 1 : 0;
        faults_.reset();
    }
    state_ = State::Between;
    reader_->args().faults = false;
    reader_->stopAndWait(30000);
    handleEnd();
}

bool KioskLane::settled()
{
    if (!settledOut())
        return false;
    reader_->stopAndWait(30000);
    const KioskJournal j = readKioskJournal(reader_->args().home);
    const bool done = j.ok && j.totals.kioskPointsWaiting == 0 && j.recordsWaiting == 0;
    handleEnd();
    return done;
}

long KioskLane::report(qint64 credited, qint64 refusedAtOffice, QStringList& missing)
{
    // The reader's last life ends here (it is not started again).
    reader_->stopAndWait(30000);
    if (const auto how = reader_->reap(); how && *how == ReaderProcess::End::Unexpected)
        ++unexpectedEnds_;
    const KioskJournal j = readKioskJournal(reader_->args().home);
    const sim::KioskMachine::Counters c = kiosk_->machine().counters();
    const int onMachine = kiosk_->machine().points();
    const qint64 cleared = c.pointsCleared + c.pointsWiped;
    const qint64 lost = std::max<qint64>(0, cleared - credited);
    const qint64 doubled = std::max<qint64>(0, credited - cleared);
    const bool holds = cleared == credited;
    const ReaderProcess& r = *reader_;
    auto killsIn = [&](ReaderPhase p) {
        const auto it = r.killsIn.find(static_cast<char>(p));
        return it == r.killsIn.end() ? 0 : it->second;
    };
    std::printf("  kiosk       sessions %ld (%ld machine faults, %ld wins in the settle, %d staff resets, %ld over %d s, "
                "%ld games the disabled machine refused); collect swipes %ld (%ld unknown cards)\n",
                sessions_, machineFaults_, settleWins_, staff_->resets, sessionsOverTime_, kSessionBoundMs / 1000,
                notPlayed_, collectSwipes_, unknownSwipes_);
    std::printf("              reader started %d times; SIGKILL %d, SIGTERM %d (%d not ended within 30 s), %d aimed; "
                "killed or stopped while: idle %d, counting %d, collect screen %d, transfer %d, "
                "recorded not cleared %d, out of order %d; restarts asked %d, ended by themselves %d\n",
                r.starts, r.sigkills, r.stopsAsked, r.stopsHung, r.aimedKills, killsIn(ReaderPhase::Idle),
                killsIn(ReaderPhase::Counting), killsIn(ReaderPhase::Collect), killsIn(ReaderPhase::KioskTransfer),
                killsIn(ReaderPhase::KioskHeld), killsIn(ReaderPhase::KioskOutOfOrder), restartsAsked_,
                unexpectedEnds_);
    std::printf("              store writes made to fail %lld\n",
                static_cast<long long>(ReaderPage::get(r.page()->storeFaults)));
    std::printf("  kiosk pts   cleared %lld (by the machine %ld, reset by staff %ld) = credited %lld: %s "
                "(won %ld, still on the machine %d; refused by the back office %lld)\n",
                static_cast<long long>(cleared), c.pointsCleared, c.pointsWiped, static_cast<long long>(credited),
                holds ? "holds" : "BROKEN", c.pointsWon, onMachine, static_cast<long long>(refusedAtOffice));
    std::printf("              journal (rows still kept): cleared %lld, credited %lld, waiting %lld; rows for staff %d\n",
                static_cast<long long>(j.totals.kioskPointsCleared), static_cast<long long>(j.totals.kioskPointsCredited),
                static_cast<long long>(j.totals.kioskPointsWaiting), j.rowsForStaff);
    std::printf("  kiosk rec   lost %lld, doubled %lld (points), unconfirmed %d, refused and kept for staff %d, "
                "waiting %d%s\n",
                static_cast<long long>(lost), static_cast<long long>(doubled), j.recordsUnconfirmed, j.recordsRefused,
                j.recordsWaiting, j.ok ? "" : " (journal NOT readable)");
    if (r.sigkills == 0)
        missing << QStringLiteral("kiosk SIGKILL");
    if (r.stopsAsked == 0)
        missing << QStringLiteral("kiosk SIGTERM");
    if (killsIn(ReaderPhase::KioskHeld) == 0)
        missing << QStringLiteral("kills between a kiosk record and its clear");
    if (ReaderPage::get(r.page()->storeFaults) == 0)
        missing << QStringLiteral("kiosk store failures");
    return (holds ? 0 : 1) + static_cast<long>(lost + doubled) + (j.ok ? 0 : 1) + unexpectedEnds_ + r.stopsHung;
}

}  // namespace pellindrow::test
