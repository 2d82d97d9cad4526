// Fault run of the reader's journal as a whole: plays with their coin-ups and ticket
// payouts at random, made by a real reader process of a ticket game (the card flow on a
// view without widgets, its back-office client, outbox and HTTP client) against the
// reference back office (pellindrow-backoffice serve) through a faulty network
// (FaultProxy.h: refused connects, connect time-outs, 503, 500, 400, answers after the
// reader's time-out, dropped answers), while the reader's store fails now and then and
// the reader is killed (SIGKILL) or stopped (SIGTERM) at random instants, some of them
// aimed at a coin train on the line, a count, the collect screen or a payout waiting.
// The game (its coin input and ticket dispenser, in a shared file) outlives every
// reader. At the end the faults stop, a last reader resumes and drains, and what the
// independent observers saw is held against the journal:
//
//   plays    charged (the back office's ledger) = coin-ups given (the game's coin
//            pulses) + coin-ups owed (journal)
//   tickets  paid (the game) = credited (ledger) + held + refused (journal)
//   records  lost 0, doubled 0, unconfirmed listed
//
// Beside the game's reader, a kiosk's reader makes kiosk sessions on a simulated Elaut
// machine through the same proxy, killed and stopped the same way, some kills aimed
// between a points record and the machine's clear (KioskLane.h):
//
//   kiosk    points cleared (the machine, staff resets included) = credited (ledger)
//
// Plays, payouts and kiosk sessions together make the movements.
//
// Usage: pellindrow-journal-faultrun [--movements N] [--seed S] [--kill-mean-ms M]
//        [--collect-share P] [--scale X] [--dir FOLDER] [--keep] [--require-every-fault]
//        [--no-kills] [--no-store-faults] [--no-kiosk] [--coin-pulses N] [--verbose]
// FOLDER holds the stores, the back office's database and the shared game (on a RAM
// disk the syncs cost nothing and more movements fit in the time; the order of the
// writes is the same); --keep leaves it there, with the readers' logs, for a look at a
// broken rule. --scale: how much faster than the wall clock the reader's clock runs.
// --coin-pulses: pulses of one coin-up (2; each takes 135 ms of the game's real time).
// --no-kiosk leaves the kiosk's reader out (to find which part breaks a rule).
// --require-every-fault fails a run in which some fault class never struck. --verbose
// forwards what the readers log. Exit status 0 when the promise holds.

#include "FaultProxy.h"
#include "FaultRunReader.h"
#include "KioskLane.h"
#include "ReaderPage.h"
#include "ReaderProcess.h"
#include "backoffice/Journal.h"
#include "backoffice/Outbox.h"
#include "backoffice/RecordStore.h"
#include "backoffice_server/ServeProcess.h"
#include "base/Clock.h"
#include "simulators/game/simgame_api.h"
#include "tests/support/StandInCommands.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <memory>
#include <random>

#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace pellindrow;
using namespace pellindrow::test;

namespace {

int coinPulses = 2;  // the game device's <coinpulses>: pulses of one coin-up (--coin-pulses)
const QString kGameCode = QStringLiteral("FAULTRUN-GAME");
const QString kGameDevice = QStringLiteral("31");

// Card numbers: one pool per use, 13 digits (longer than the 12 that restart a reader
// on the not-connected screen); the unknown pool is not in the back office.
QString card(qint64 pool, qint64 i)
{
    return QString::number(pool * 1000000000000LL + i);
}
enum Pool : qint64 { PlayCards = 3, CollectCards = 4, KioskCards = 5, UnknownCards = 9 };

QString program(const char* name)
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(name);
}

// Runs a program to its end; its standard output, or a null string when it failed.
QString runToEnd(const QString& path, const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(path, args);
    if (!p.waitForFinished(600000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return {};
    return QString::fromUtf8(p.readAllStandardOutput());
}

// ---------------------------------------------------------------- observers

// The game outside every reader: tickets asked for and paid, coin pulses received.
class SharedGame {
public:
    explicit SharedGame(const QString& file) : file_(file)
    {
        QFile f(file);
        f.open(QIODevice::WriteOnly);
        f.resize(sizeof(simgame_shared));
        f.close();
        const int fd = ::open(QFile::encodeName(file).constData(), O_RDWR | O_CLOEXEC);
        void* p = ::mmap(nullptr, sizeof(simgame_shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        game_ = p == MAP_FAILED ? nullptr : static_cast<simgame_shared*>(p);
    }
    bool ok() const { return game_ != nullptr; }
    QString file() const { return file_; }
    void order(int tickets) { std::atomic_ref<int64_t>(game_->ordered).fetch_add(tickets); }
    qint64 ordered() const { return std::atomic_ref<int64_t>(game_->ordered).load(); }
    qint64 paid() const { return snap().paid; }
    // Coin pulses the game has had or is having: a pulse begun by a reader that died
    // ends when the next one puts the line back, so it counts from its start.
    qint64 coinPulses() const
    {
        const auto s = snap();
        return s.coins + (s.coin_active ? 1 : 0);
    }

private:
    struct Snap {
        int64_t paid, coins;
        int32_t coin_active;
    };
    Snap snap() const
    {
        const int slot = std::atomic_ref<int32_t>(game_->slot).load(std::memory_order_acquire) & 1;
        auto& s = game_->snap[slot];
        return {std::atomic_ref<int64_t>(s.paid).load(), std::atomic_ref<int64_t>(s.coins).load(),
                std::atomic_ref<int32_t>(s.coin_active).load()};
    }
    QString file_;
    simgame_shared* game_ = nullptr;
};

// What a reader's journal holds, read while the reader is not running.
struct JournalView {
    bool ok = false;
    QSet<qint64> coinGiven;               // play rows whose coin-up was given whole
    QHash<qint64, qint64> droppedTickets;  // tickets rows dropped (free play, e-tickets off)
    qint64 coinsOwed = 0;
    qint64 ticketsHeld = 0, ticketsRefused = 0;
    qint64 ticketsCounted = 0;  // in every tickets row still kept
    int recordsWaiting = 0, recordsUnconfirmed = 0, recordsRefused = 0;
    QStringList attention;  // rows a person should look at
};

JournalView readJournal(const QString& home)
{
    JournalView v;
    const QString folder = home + QStringLiteral("/Pellindrow/outbox");
    if (!QFile::exists(RecordStore::fileIn(folder)))
        return v;
    QString problem;
    sqlite3* db = RecordStore::open(folder, false, &problem);
    if (!db) {
        std::fprintf(stderr, "journal of %s: %s\n", qPrintable(home), qPrintable(problem));
        return v;
    }
    for (const Movement& m : journal::rows(db, QStringLiteral("1=1"))) {
        if (m.kind == movement::Play) {
            if (m.step == movement::CoinGiven)
                v.coinGiven.insert(m.id);
            else if (m.step == movement::CoinOwed)
                ++v.coinsOwed;
        } else if (m.kind == movement::Tickets) {
            v.ticketsCounted += m.count;
            if (m.step == movement::Dropped)
                v.droppedTickets.insert(m.id, m.count);
            else if (m.answer == movement::Refused)
                v.ticketsRefused += m.count;
            else if (m.answer != movement::Confirmed)
                v.ticketsHeld += m.count;
        }
        if (m.needsStaff())
            v.attention << QStringLiteral("%1 %2 %3 %4 card %5 %6").arg(m.kind).arg(m.id).arg(m.step, m.answer, m.card,
                                                                                     m.amount);
    }
    {
        Statement s(db, "SELECT state, COUNT(*) FROM records GROUP BY state");
        while (s.step() == SQLITE_ROW) {
            const auto state = static_cast<Outbox::State>(s.int64(0));
            const int n = static_cast<int>(s.int64(1));
            if (state == Outbox::Pending || state == Outbox::Sending)
                v.recordsWaiting += n;
            else if (state == Outbox::Unconfirmed)
                v.recordsUnconfirmed += n;
            else if (state == Outbox::Refused)
                v.recordsRefused += n;
        }
    }
    RecordStore::close(db);
    v.ok = true;
    return v;
}

// ---------------------------------------------------------------- the run

struct Totals {
    // Movements made.
    long plays = 0, unknownCardPlays = 0, payouts = 0, collectSwipes = 0, badCollectSwipes = 0;
    long payoutsOverTime = 0;
    // Where the run's time went (ms): the reader not taking customers (starting or
    // stopping), a play's swipe until the next movement, a payout until the game is
    // paid and the reader idle again.
    qint64 msNotReady = 0, msPlaying = 0, msPaying = 0;
    // The game reader's lives, held against the game's coin pulses.
    QSet<qint64> coinGiven;
    QHash<qint64, qint64> droppedTickets;
    qint64 extraPulses = 0;     // pulses of trains cut by a kill (given again whole)
    int cutTrains = 0;
    qint64 cleanEndExtra = 0;   // pulses not written down by a reader that ended by itself
    int lifetimesShort = 0;     // lives whose journal wrote down more coin-ups than the game got
    qint64 worstShortPulses = 0;
    int restartsAsked = 0, unexpectedEnds = 0;
};

class Run {
public:
    Run(const QString& dir, unsigned seed) : dir_(dir), rng_(seed) {}

    bool setUp(int movements, double collectShare, int killMeanMs, double scale);
    // To find which fault breaks a rule: the readers are never killed or stopped, or
    // their stores never fail.
    void leaveOut(bool kills, bool storeFaults, bool kiosk)
    {
        kills_ = !kills;
        storeFaults_ = !storeFaults;
        withKiosk_ = !kiosk;
    }
    void drive(int movements);
    bool drain();
    int report(bool drained, bool requireEveryFault);

private:
    qint64 now() const { return clock_.elapsed(); }
    long kioskSessions() const { return kiosk_ ? kiosk_->sessions() : 0; }
    void tick();
    // Readers that ended: their life is settled, and they are started again.
    void handleEnds(bool restart);
    // Now and then the next kill of `r` is aimed at one of `phases` (each with the
    // span of ms after the reader enters it within which the kill falls): the one that
    // has had the fewest kills so far, so that a short run meets each.
    void maybeAim(ReaderProcess& r, std::initializer_list<std::pair<ReaderPhase, int>> phases);
    void gameLane();
    // After every life of the game reader: its coin pulses against what its journal
    // wrote down as given.
    void settleGameLife(ReaderProcess::End how);

    QString dir_;
    std::mt19937 rng_;
    QElapsedTimer clock_;
    StandInCommands standIns_;  // no real sudo, dhcpcd or reboot for the readers
    QString db_;
    std::unique_ptr<bo::ServeProcess> office_;
    std::unique_ptr<FaultProxy> proxy_;
    std::unique_ptr<SharedGame> game_;
    std::unique_ptr<ReaderProcess> gameReader_;
    std::unique_ptr<KioskLane> kiosk_;  // the kiosk's reader and machine (KioskLane.h)
    bool withKiosk_ = true;
    Totals t_;
    int killMeanMs_ = 2500;
    double collectShare_ = 0.3;
    double stopShare_ = 0.2;
    double aimShare_ = 0.2;
    bool kills_ = true;
    bool storeFaults_ = true;
    bool newMovements_ = true;
    qint64 lifeStartPulses_ = 0, lifeStartPaid_ = 0, lifeStartCounted_ = 0;
    qint64 nextCard_[10] = {};

    // Lanes.
    enum class Lane { Choose, Playing, Paying };
    Lane game_lane_ = Lane::Choose;
    qint64 gameUntil_ = 0, gameCollectAt_ = -1;
    qint64 lastTick_ = 0;
    int nextIsPlay_ = -1;  // the next movement: 1 a play, 0 a payout, -1 not drawn yet
};

QString seedJson(int cardsPerPool)
{
    QString devices = QStringLiteral(
        R"({"devices": [
 {"code": "%1", "device_id": "%2", "location_id": "1", "description": "Fault run ticket game",
  "price1_1": "1.00", "price2_1": "1.00", "price3_1": "1.00", "price4_1": "1.00",
  "ticketspeed": "4", "lockout_seconds": "0", "gameclassification": "1",
  "coinpulses": "%3", "coinspeed": "10", "coinreverse": "0", "freeplay": "0",
  "screenorientation": "Normal", "randompayout": "0", "swipemultiplier": "0",
  "outoforder": "0", "activeblinkcolorclass": "", "swipetocollect": "0",
  "eachticketworth": "1", "pricecode": "11"},
%4],
 "cards": [)")
                          .arg(kGameCode, kGameDevice)
                          .arg(coinPulses)
                          .arg(KioskLane::deviceJson());
    QStringList cards;
    for (qint64 pool : {PlayCards, CollectCards, KioskCards})
        for (int i = 0; i < cardsPerPool; ++i)
            cards << QStringLiteral(R"({"number": "%1", "balance": "5.00", "etickets": 0, "disableeticket": "0", "livecard": "1"})")
                         .arg(card(pool, i));
    return devices + cards.join(QStringLiteral(",\n")) +
           QStringLiteral(R"(], "status": {"%1": {"freeplay": "0", "outoforder": "0", "activeblinkcolorclass": ""}, %2}})")
               .arg(kGameDevice, KioskLane::statusJson());
}

bool Run::setUp(int movements, double collectShare, int killMeanMs, double scale)
{
    clock_.start();
    killMeanMs_ = killMeanMs;
    const QString backoffice = program("pellindrow-backoffice");
    db_ = dir_ + QStringLiteral("/backoffice.db");
    const QString seedFile = dir_ + QStringLiteral("/seed.json");
    {
        QFile f(seedFile);
        if (!f.open(QIODevice::WriteOnly))
            return false;
        f.write(seedJson(2 * movements + 500).toUtf8());
    }
    if (runToEnd(backoffice, {QStringLiteral("admin"), QStringLiteral("--db"), db_, QStringLiteral("import"), seedFile})
            .isNull())
        return false;
    auto secretOf = [&](const QString& code) {
        return runToEnd(backoffice, {QStringLiteral("admin"), QStringLiteral("--db"), db_, QStringLiteral("device"),
                                     QStringLiteral("secret"), code})
            .trimmed();
    };
    const QString gameSecret = secretOf(kGameCode);
    if (gameSecret.isEmpty())
        return false;

    office_ = std::make_unique<bo::ServeProcess>(
        backoffice.toStdString(),
        std::vector<std::string>{"serve", "--db", db_.toStdString(), "--listen", "127.0.0.1:0", "--threads", "4"});
    const std::string bound = office_->firstLine();
    const auto colon = bound.rfind(':');
    if (colon == std::string::npos)
        return false;
    FaultProxy::Options proxy;
    proxy.upstreamPort = std::atoi(bound.c_str() + colon + 1);
    proxy.seed = rng_();
    proxy.recordTimeoutSeconds = kRecordTimeoutSeconds;
    proxy_ = std::make_unique<FaultProxy>(proxy);

    game_ = std::make_unique<SharedGame>(dir_ + QStringLiteral("/game"));
    if (!game_->ok())
        return false;

    ReaderArgs g;
    g.home = dir_ + QStringLiteral("/game-reader");
    g.office = proxy_->address();
    g.code = kGameCode;
    g.secret = gameSecret;
    g.pageFile = dir_ + QStringLiteral("/game-page");
    g.scale = scale;
    g.faults = storeFaults_;
    gameReader_ = std::make_unique<ReaderProcess>(QStringLiteral("game"), g, game_->file(), rng_(), clock_);
    if (!gameReader_->page())
        return false;
    collectShare_ = collectShare;
    gameReader_->args().collect = std::uniform_real_distribution<double>(0, 1)(rng_) < collectShare_;
    gameReader_->start();

    if (withKiosk_) {
        const QString kioskSecret = secretOf(KioskLane::kCode);
        if (kioskSecret.isEmpty())
            return false;
        kiosk_ = std::make_unique<KioskLane>(dir_, rng_, clock_, [this](bool unknown) {
            const Pool pool = unknown ? UnknownCards : KioskCards;
            return card(pool, nextCard_[pool]++);
        });
        ReaderArgs k = g;
        k.secret = kioskSecret;
        if (!kiosk_->setUp(k, rng_()))
            return false;
    }
    return true;
}

void Run::settleGameLife(ReaderProcess::End how)
{
    const JournalView v = readJournal(gameReader_->args().home);
    int newlyGiven = 0;
    for (qint64 id : v.coinGiven)
        if (!t_.coinGiven.contains(id)) {
            t_.coinGiven.insert(id);
            ++newlyGiven;
        }
    for (auto it = v.droppedTickets.begin(); it != v.droppedTickets.end(); ++it)
        t_.droppedTickets.insert(it.key(), it.value());
    const qint64 pulses = game_->coinPulses();
    // With --verbose, a life whose tickets the game and the journal count differently
    // (a notch cut by a kill falls in the next life, so two lives in a row may differ
    // by one each way).
    const qint64 paid = game_->paid();
    if (verbose && paid - lifeStartPaid_ != v.ticketsCounted - lifeStartCounted_)
        std::fprintf(stderr, "%.3f s: reader life %d ended (%s, phase '%c'): game paid %lld tickets, journal counted %lld\n",
                     now() / 1000.0, gameReader_->starts, how == ReaderProcess::End::Killed ? "killed" : "stopped",
                     gameReader_->lastEndPhase, static_cast<long long>(paid - lifeStartPaid_),
                     static_cast<long long>(v.ticketsCounted - lifeStartCounted_));
    lifeStartPaid_ = paid;
    lifeStartCounted_ = v.ticketsCounted;
    // Pulses of this life the journal has not written down as a coin-up given: those of
    // a train cut by the kill (partly or wholly given, written down as owed, so given
    // again whole at the next start). Never negative: that would be a coin-up written
    // down as given that the game never had.
    const qint64 unwritten = pulses - lifeStartPulses_ - qint64(coinPulses) * newlyGiven;
    lifeStartPulses_ = pulses;
    if (unwritten < 0) {
        ++t_.lifetimesShort;
        t_.worstShortPulses = std::min(t_.worstShortPulses, unwritten);
        return;
    }
    t_.extraPulses += unwritten;
    if (how == ReaderProcess::End::Killed)
        t_.cutTrains += unwritten > 0 ? 1 : 0;
    else
        t_.cleanEndExtra += unwritten;
}

void Run::handleEnds(bool restart)
{
    ReaderProcess& r = *gameReader_;
    const auto how = r.reap();
    if (!how)
        return;
    t_.restartsAsked += *how == ReaderProcess::End::Restart ? 1 : 0;
    t_.unexpectedEnds += *how == ReaderProcess::End::Unexpected ? 1 : 0;
    settleGameLife(*how);
    // Each start draws the game's mode anew: tickets held by a reader of one mode are
    // paid out by one of the other.
    r.args().collect = std::uniform_real_distribution<double>(0, 1)(rng_) < collectShare_;
    if (restart)
        r.start();
}

void Run::maybeAim(ReaderProcess& r, std::initializer_list<std::pair<ReaderPhase, int>> phases)
{
    if (!kills_ || std::uniform_real_distribution<double>(0, 1)(rng_) >= aimShare_)
        return;
    const std::pair<ReaderPhase, int>* pick = nullptr;
    int fewest = 0;
    for (const auto& phase : phases) {
        const auto it = r.killsIn.find(static_cast<char>(phase.first));
        const int kills = it == r.killsIn.end() ? 0 : it->second;
        if (!pick || kills < fewest) {
            pick = &phase;
            fewest = kills;
        }
    }
    r.aim(pick->first, pick->second);
}

void Run::tick()
{
    QCoreApplication::processEvents();
    handleEnds(true);
    ReaderProcess& r = *gameReader_;
    const qint64 at = now();
    const qint64 dt = at - lastTick_;
    lastTick_ = at;
    if (!r.ready())
        t_.msNotReady += dt;
    else if (game_lane_ == Lane::Playing)
        t_.msPlaying += dt;
    else if (game_lane_ == Lane::Paying)
        t_.msPaying += dt;
    r.readySince();
    if (kills_)
        r.killer(now(), killMeanMs_, stopShare_);
    r.watchStop(now(), 30000);
    gameLane();
    if (kiosk_)
        kiosk_->tick(now(), newMovements_, kills_, killMeanMs_, stopShare_, aimShare_);
    Clock::instance().sleepMs(1);
}

void Run::gameLane()
{
    ReaderProcess& r = *gameReader_;
    if (!r.ready())
        return;
    std::uniform_real_distribution<double> chance(0, 1);
    const ReaderPhase p = r.phase();
    // The winner comes to the collect screen a moment after it shows.
    std::uniform_int_distribution<int> collectGap(30, 150);
    if (p != ReaderPhase::Collect) {
        gameCollectAt_ = -1;
    } else if (gameCollectAt_ < 0) {
        gameCollectAt_ = now() + collectGap(rng_);
        return;
    } else if (now() >= gameCollectAt_) {
        // Now and then a card the back office does not know comes first: refused, the
        // tickets stay for the next one.
        const bool unknown = chance(rng_) < 0.1;
        r.swipe(unknown ? card(UnknownCards, nextCard_[UnknownCards]++) : card(CollectCards, nextCard_[CollectCards]++));
        ++t_.collectSwipes;
        t_.badCollectSwipes += unknown ? 1 : 0;
        gameCollectAt_ = now() + collectGap(rng_);
        return;
    } else {
        return;
    }
    switch (game_lane_) {
    case Lane::Choose:
        if (!newMovements_)
            return;
        // The next movement is drawn once and waits for its moment: six plays in ten.
        if (nextIsPlay_ < 0)
            nextIsPlay_ = chance(rng_) < 0.6 ? 1 : 0;
        if (nextIsPlay_ == 1) {
            // A player swipes once the screen takes a card and the reader is idle (a
            // read meanwhile is lost; one while a coin-up is on the line or a payout is
            // on its way gets "please wait": no play either way).
            if (!r.takesCards() || p != ReaderPhase::Idle)
                return;
            const bool unknown = chance(rng_) < 0.05;
            r.swipe(unknown ? card(UnknownCards, nextCard_[UnknownCards]++) : card(PlayCards, nextCard_[PlayCards]++));
            ++t_.plays;
            t_.unknownCardPlays += unknown ? 1 : 0;
            nextIsPlay_ = -1;
            gameUntil_ = now() + std::uniform_int_distribution<int>(10, 80)(rng_);
            game_lane_ = Lane::Playing;
            maybeAim(r, {{ReaderPhase::CoinTrain, 280}});
        } else {
            nextIsPlay_ = -1;
            game_->order(std::uniform_int_distribution<int>(1, 5)(rng_));
            ++t_.payouts;
            gameUntil_ = now() + 30000;
            game_lane_ = Lane::Paying;
            // The collect screen comes up for a game in collect mode.
            if (r.args().collect)
                maybeAim(r, {{ReaderPhase::Counting, 200}, {ReaderPhase::PayoutWaits, 20}, {ReaderPhase::Collect, 150}});
            else
                maybeAim(r, {{ReaderPhase::Counting, 200}, {ReaderPhase::PayoutWaits, 20}});
        }
        return;
    case Lane::Playing:
        if (now() >= gameUntil_)
            game_lane_ = Lane::Choose;
        return;
    case Lane::Paying:
        // The game has its tickets and the payout is made (the next player's swipe would
        // otherwise collect them).
        if (game_->paid() >= game_->ordered() && p != ReaderPhase::Counting && p != ReaderPhase::PayoutWaits &&
            p != ReaderPhase::Collect) {
            game_lane_ = Lane::Choose;
        } else if (now() >= gameUntil_) {
            ++t_.payoutsOverTime;
            game_lane_ = Lane::Choose;
        }
        return;
    }
}

void Run::drive(int movements)
{
    qint64 nextNote = now() + 10000;
    while (t_.plays + t_.payouts + kioskSessions() < movements) {
        tick();
        if (verbose && now() >= nextNote) {
            nextNote = now() + 10000;
            std::fprintf(stderr, "%.0f s: %ld plays, %ld payouts, %ld kiosk sessions\n", now() / 1000.0, t_.plays,
                         t_.payouts, kioskSessions());
        }
    }
}

bool Run::drain()
{
    newMovements_ = false;
    kills_ = false;
    proxy_->setFaults(false);
    gameReader_->args().faults = false;
    gameReader_->stopAndWait(30000);
    handleEnds(true);
    if (kiosk_)
        kiosk_->quiet();
    for (int round = 0; round < 30; ++round) {
        const qint64 until = now() + 4000;
        while (now() < until)
            tick();
        gameReader_->stopAndWait(30000);
        handleEnds(false);
        const JournalView g = readJournal(gameReader_->args().home);
        const bool done = g.ok && g.coinsOwed == 0 && g.ticketsHeld == 0 && g.recordsWaiting == 0 &&
                          game_->paid() >= game_->ordered() && (!kiosk_ || kiosk_->settled());
        if (done)
            return true;
        gameReader_->start();
    }
    return false;
}

namespace {

// The back office's ledger as `admin ledger` prints it: one record a line,
// "#ID TIME KIND OUTCOME key=value ..." (values with blanks in double quotes).
struct LedgerLine {
    QString kind, outcome;
    QHash<QString, QString> values;
};

QList<LedgerLine> parseLedger(const QString& text)
{
    QList<LedgerLine> out;
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        LedgerLine l;
        QStringList words;
        QString word;
        bool quoted = false;
        for (qsizetype i = 0; i < line.size(); ++i) {
            const QChar c = line[i];
            if (quoted && c == QLatin1Char('\\') && i + 1 < line.size())
                word += line[++i];
            else if (c == QLatin1Char('"'))
                quoted = !quoted;
            else if (c == QLatin1Char(' ') && !quoted) {
                words << word;
                word.clear();
            } else
                word += c;
        }
        words << word;
        if (words.size() < 4)
            continue;
        l.kind = words[2];
        l.outcome = words[3];
        for (qsizetype i = 4; i < words.size(); ++i) {
            const qsizetype eq = words[i].indexOf(QLatin1Char('='));
            if (eq > 0)
                l.values.insert(words[i].left(eq), words[i].mid(eq + 1));
        }
        out << l;
    }
    return out;
}

const char* verdict(bool holds)
{
    return holds ? "holds" : "BROKEN";
}

}  // namespace

int Run::report(bool drained, bool requireEveryFault)
{
    const double seconds = now() / 1000.0;
    const JournalView g = readJournal(gameReader_->args().home);
    const qint64 paid = game_->paid();
    const qint64 ordered = game_->ordered();
    const qint64 pulses = game_->coinPulses();
    const FaultProxy::Figures f = proxy_->figures();
    proxy_.reset();
    const int officeExit = office_->terminate();

    const QString backoffice = program("pellindrow-backoffice");
    const QString ledgerText = runToEnd(backoffice, {QStringLiteral("admin"), QStringLiteral("--db"), db_, QStringLiteral("ledger")});
    const bool ledgerConsistent =
        !runToEnd(backoffice, {QStringLiteral("admin"), QStringLiteral("--db"), db_, QStringLiteral("check")}).isNull();
    qint64 charged = 0, playsRefused = 0, credited = 0, ticketsRefusedAtOffice = 0;
    qint64 kioskCredited = 0, kioskRefusedAtOffice = 0;
    QHash<QString, int> chargesPerCard;
    for (const LedgerLine& l : parseLedger(ledgerText)) {
        if (l.values.value(QStringLiteral("device_id")) == KioskLane::kDevice && l.kind == QLatin1String("eticket")) {
            (l.outcome == QLatin1String("accepted") ? kioskCredited : kioskRefusedAtOffice) +=
                l.values.value(QStringLiteral("etickets")).toLongLong();
            continue;
        }
        if (l.values.value(QStringLiteral("device_id")) != kGameDevice)
            continue;
        const bool accepted = l.outcome == QLatin1String("accepted");
        if (l.kind == QLatin1String("play")) {
            if (accepted) {
                ++charged;
                ++chargesPerCard[l.values.value(QStringLiteral("card"))];
            } else {
                ++playsRefused;
            }
        } else if (l.kind == QLatin1String("eticket")) {
            (accepted ? credited : ticketsRefusedAtOffice) += l.values.value(QStringLiteral("etickets")).toLongLong();
        }
    }
    // Every play card is swiped once: a second charge on one is a play charged twice.
    qint64 doubledCharges = 0;
    for (int n : chargesPerCard)
        doubledCharges += std::max(0, n - 1);
    qint64 dropped = 0;
    for (qint64 n : t_.droppedTickets)
        dropped += n;

    const qint64 given = t_.coinGiven.size();
    const qint64 owed = g.coinsOwed;
    const qint64 held = g.ticketsHeld;
    const qint64 refused = g.ticketsRefused;
    // Only a kill may leave pulses unwritten (a train cut short, or one whose end came
    // before its row was written): a reader that stops or restarts finishes its train
    // and writes it down.
    const bool playsHold = charged == given + owed && t_.lifetimesShort == 0 && t_.cleanEndExtra == 0 &&
                           pulses == coinPulses * given + t_.extraPulses;
    const bool ticketsHold = paid == credited + held + refused + dropped;
    const qint64 lostPlays = std::max<qint64>(0, given + owed - charged);
    const qint64 lostTickets = std::max<qint64>(0, paid - credited - held - refused - dropped);
    const qint64 doubledPlays = std::max<qint64>(0, charged - given - owed);
    const qint64 doubledTickets = std::max<qint64>(0, credited + held + refused + dropped - paid);

    const ReaderProcess& gr = *gameReader_;
    auto killsIn = [&](ReaderPhase p) {
        const auto it = gr.killsIn.find(static_cast<char>(p));
        return it == gr.killsIn.end() ? 0 : it->second;
    };
    const long storeFaults = static_cast<long>(ReaderPage::get(gr.page()->storeFaults));
    std::printf("journal fault run: %ld movements (%ld plays, %ld ticket payouts, %ld kiosk sessions) in %.0f s\n",
                t_.plays + t_.payouts + kioskSessions(), t_.plays, t_.payouts, kioskSessions(), seconds);
    std::printf("  network     %ld requests (%ld records): 503 %ld, 500 %ld (%ld after the back office applied it), "
                "400 %ld, answer after the time-out %ld, dropped %ld (%ld applied);\n"
                "              refused for %ld spells (%.1f s), connects timed out for %ld spells (%.1f s)\n",
                f.requests, f.records, f.answered503, f.answered500, f.answered500Applied, f.answered400, f.late,
                f.dropped, f.droppedApplied, f.refusedSpells, f.msRefused / 1000.0, f.blackHoleSpells,
                f.msBlackHole / 1000.0);
    std::printf("  time        reader not taking customers %.1f s, plays %.1f s, payouts %.1f s\n",
                t_.msNotReady / 1000.0, t_.msPlaying / 1000.0, t_.msPaying / 1000.0);
    std::printf("  store       writes made to fail %ld\n", storeFaults);
    std::printf("  reader      started %d times; SIGKILL %d, SIGTERM %d (%d not ended within 30 s), %d aimed;\n"
                "              killed or stopped while: idle %d, coin train %d, counting %d, payout waiting %d, "
                "collect screen %d\n",
                gr.starts, gr.sigkills, gr.stopsAsked, gr.stopsHung, gr.aimedKills, killsIn(ReaderPhase::Idle),
                killsIn(ReaderPhase::CoinTrain), killsIn(ReaderPhase::Counting), killsIn(ReaderPhase::PayoutWaits),
                killsIn(ReaderPhase::Collect));
    std::printf("  customers   plays %ld (%ld with an unknown card), collect swipes %ld (%ld unknown cards); "
                "card reads taken %lld, lost on screens that take none %lld (the rest went with a killed reader); "
                "payouts over 30 s %ld;\n"
                "              restarts asked %d, readers that ended by themselves %d\n",
                t_.plays, t_.unknownCardPlays, t_.collectSwipes, t_.badCollectSwipes,
                static_cast<long long>(ReaderPage::get(gr.page()->swipes)),
                static_cast<long long>(ReaderPage::get(gr.page()->swipesLost)), t_.payoutsOverTime, t_.restartsAsked,
                t_.unexpectedEnds);
    std::printf("  plays       charged %lld = coin-ups given %lld + owed %lld: %s (refused by the back office %lld)\n",
                static_cast<long long>(charged), static_cast<long long>(given), static_cast<long long>(owed),
                verdict(playsHold), static_cast<long long>(playsRefused));
    std::printf("              coin pulses %lld = %d x %lld coin-ups + %lld extra pulses of %d trains cut by a kill "
                "and given again whole; %lld left unwritten by readers that ended by themselves; "
                "lives that wrote down more than the game had %d (worst by %lld pulses)\n",
                static_cast<long long>(pulses), coinPulses, static_cast<long long>(given),
                static_cast<long long>(t_.extraPulses), t_.cutTrains, static_cast<long long>(t_.cleanEndExtra),
                t_.lifetimesShort, static_cast<long long>(-t_.worstShortPulses));
    std::printf("  tickets     paid by the game %lld (asked %lld) = credited %lld + held %lld + refused %lld "
                "(+ dropped %lld): %s (refused by the back office %lld)\n",
                static_cast<long long>(paid), static_cast<long long>(ordered), static_cast<long long>(credited),
                static_cast<long long>(held), static_cast<long long>(refused), static_cast<long long>(dropped),
                verdict(ticketsHold), static_cast<long long>(ticketsRefusedAtOffice));
    std::printf("  records     lost %lld (plays %lld, tickets %lld), doubled %lld (plays %lld, charges on one card %lld, "
                "tickets %lld), unconfirmed %d, refused and kept for staff %d\n",
                static_cast<long long>(lostPlays + lostTickets), static_cast<long long>(lostPlays),
                static_cast<long long>(lostTickets), static_cast<long long>(doubledPlays + doubledCharges + doubledTickets),
                static_cast<long long>(doubledPlays), static_cast<long long>(doubledCharges),
                static_cast<long long>(doubledTickets), g.recordsUnconfirmed, g.recordsRefused);
    QStringList missing;
    const long kioskBroken = kiosk_ ? kiosk_->report(kioskCredited, kioskRefusedAtOffice, missing) : 0;
    std::printf("  end         drained %s; waiting records %d; back office ledger %s (exit %d)\n", drained ? "yes" : "NO",
                g.recordsWaiting, ledgerConsistent ? "consistent" : "NOT consistent", officeExit);
    // Every fault class the run stands for must have struck at least once, else the
    // run has proved less than it says.
    const std::pair<const char*, long> classes[] = {
        {"refused connects", f.refusedSpells},
        {"connect time-outs", f.blackHoleSpells},
        {"503", f.answered503},
        {"500", f.answered500},
        {"400", f.answered400},
        {"answers after the time-out", f.late},
        {"dropped answers", f.dropped},
        {"store failures", storeFaults},
        {"SIGKILL", gr.sigkills},
        {"SIGTERM", gr.stopsAsked},
        {"kills inside a coin train", killsIn(ReaderPhase::CoinTrain)},
        {"kills during counting", killsIn(ReaderPhase::Counting)},
        {"kills on the collect screen", killsIn(ReaderPhase::Collect)},
    };
    for (const auto& [name, n] : classes)
        if (n == 0)
            missing << QString::fromLatin1(name);
    std::printf("  faults      %s\n", missing.isEmpty() ? "every class struck at least once"
                                                       : qPrintable(QStringLiteral("never struck: ") + missing.join(QStringLiteral(", "))));
    if (verbose)
        for (const QString& line : g.attention)
            std::printf("    for staff: %s\n", qPrintable(line));
    const long broken = (playsHold ? 0 : 1) + (ticketsHold ? 0 : 1) + (drained ? 0 : 1) + (ledgerConsistent ? 0 : 1) +
                        static_cast<long>(lostPlays + lostTickets + doubledPlays + doubledCharges + doubledTickets) +
                        t_.unexpectedEnds + gr.stopsHung + kioskBroken;
    std::printf("  broken rules %ld\n", broken);
    return broken == 0 && (!requireEveryFault || missing.isEmpty()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() > 1 && args[1] == QLatin1String("--reader")) {
        const std::optional<ReaderArgs> a = ReaderArgs::fromArguments(args.mid(1));
        if (!a) {
            std::fprintf(stderr, "--reader takes 10 values\n");
            return 2;
        }
        return runReader(*a);
    }
    int movements = 10000;
    unsigned seed = 1;
    int killMeanMs = 2500;
    double collectShare = 0.3;
    double scale = 50;
    QString under = QDir::tempPath();
    bool requireEveryFault = false, keep = false, noKills = false, noStoreFaults = false, noKiosk = false;
    for (int i = 1; i < args.size(); ++i) {
        const bool more = i + 1 < args.size();
        if (args[i] == QLatin1String("--movements") && more)
            movements = args[++i].toInt();
        else if (args[i] == QLatin1String("--seed") && more)
            seed = args[++i].toUInt();
        else if (args[i] == QLatin1String("--kill-mean-ms") && more)
            killMeanMs = std::max(50, args[++i].toInt());
        else if (args[i] == QLatin1String("--collect-share") && more)
            collectShare = args[++i].toDouble();
        else if (args[i] == QLatin1String("--scale") && more)
            scale = std::max(1.0, args[++i].toDouble());
        else if (args[i] == QLatin1String("--dir") && more)
            under = args[++i];
        else if (args[i] == QLatin1String("--keep"))
            keep = true;
        else if (args[i] == QLatin1String("--coin-pulses") && more)
            coinPulses = std::max(1, args[++i].toInt());
        else if (args[i] == QLatin1String("--no-kills"))
            noKills = true;
        else if (args[i] == QLatin1String("--no-store-faults"))
            noStoreFaults = true;
        else if (args[i] == QLatin1String("--no-kiosk"))
            noKiosk = true;
        else if (args[i] == QLatin1String("--verbose"))
            verbose = true;
        else if (args[i] == QLatin1String("--require-every-fault"))
            requireEveryFault = true;
    }
    QTemporaryDir work(under + QStringLiteral("/pellindrow-journal-faultrun-XXXXXX"));
    if (!work.isValid()) {
        std::fprintf(stderr, "no work folder under %s\n", qPrintable(under));
        return 2;
    }
    if (keep) {
        work.setAutoRemove(false);
        std::fprintf(stderr, "the run's folder: %s\n", qPrintable(work.path()));
    }
    Run run(work.path(), seed);
    run.leaveOut(noKills, noStoreFaults, noKiosk);
    if (!run.setUp(movements, collectShare, killMeanMs, scale)) {
        std::fprintf(stderr, "the run could not be set up (back office or shared game)\n");
        return 2;
    }
    run.drive(movements);
    const bool drained = run.drain();
    return run.report(drained, requireEveryFault);
}
