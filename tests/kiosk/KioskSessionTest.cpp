// The kiosk session on a manual clock, with a recording host in place of the main
// window and the machine model on the line.

#include "KioskFixture.h"
#include "backoffice/Journal.h"
#include "kiosk/KioskSession.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace pellindrow;
using namespace pellindrow::test;
using sim::KioskBehaviour;
using sim::KioskMachine;
using sim::MachineLine;

namespace {

// What the main window would do, written down with the time it happened. Its status
// loop is reduced to what the kiosk relies on: when it runs, it shows the main screen
// unless the reader is out of order.
class RecordingHost : public KioskHost {
public:
    explicit RecordingHost(ManualClock& clock) : clock_(clock)
    {
        QObject::connect(&statusLoop, &Timer::action, [this] {
            add(OutOfOrder ? "screen out-of-order" : "screen main");
        });
    }

    void log(const QString& m) override { add("log " + m); }
    void showMessage(const QString& t) override { add("message " + t); }
    void showOutOfOrderScreen() override { add("screen out-of-order"); }
    void showKioskPleaseWaitScreen() override { add("screen please-wait"); }
    void showMainWindow() override { add("window shown"); }
    void startPleaseWaitTimer() override { add("please-wait timer"); }
    void setStatusLoopPeriod(int ms) override
    {
        add("status loop " + QString::number(ms));
        statusLoop.setPeriod(ms);
        statusLoop.start(Timer::Mode::Single);
    }
    QString eTicketBalance() const override { return balance; }
    void setETicketBalance(const QString& v) override { balance = v; }
    QString eTicketBarcode() const override { return barcode; }
    void unbindCards() override { barcode = "NOT_BEEN_SWIPED"; }
    bool outOfOrder() const override { return OutOfOrder; }
    void takeOutOfOrder() override
    {
        OutOfOrder = true;
        skips = 3;
    }
    qint64 recordPoints(const QString& card, const QString& points) override
    {
        add("record " + card + " " + points);
        return recordFails ? 0 : ++lastRow;
    }
    bool pointsCleared(qint64 row, bool acknowledged, const QString& justCleared) override
    {
        add(QStringLiteral("cleared %1%2").arg(row).arg(acknowledged ? "" : " unacknowledged"));
        if (clearWritable) {
            std::lock_guard lock(mutex_);
            kept = justCleared;  // in the row's commit
        }
        return clearWritable;
    }
    void pointsLeft(qint64 row) override { add(QStringLiteral("left %1").arg(row)); }
    QString answerFor(qint64) override { return answerBeforeHeld; }
    QString loadJustCleared() override
    {
        std::lock_guard lock(mutex_);
        return kept;
    }
    bool keepJustCleared(const QString& value) override
    {
        std::lock_guard lock(mutex_);
        if (!keepWritable)
            return false;
        kept = value;
        return true;
    }

    struct Event {
        qint64 at;
        QString what;
    };
    std::vector<Event> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    int count(const QString& what) const
    {
        int n = 0;
        for (const auto& e : events())
            n += e.what == what;
        return n;
    }
    // Time of the first event `what` at or after `from`; -1 when none.
    qint64 when(const QString& what, qint64 from = 0) const
    {
        for (const auto& e : events())
            if (e.what == what && e.at >= from)
                return e.at;
        return -1;
    }

    QString balance = "0";
    QString barcode = "4711";
    bool OutOfOrder = false;
    int skips = 0;
    bool recordFails = false;    // the journal cannot take the row
    bool clearWritable = true;   // the journal can write a row cleared
    QString answerBeforeHeld;    // the answer the journal already holds when the row is held
    qint64 lastRow = 0;
    QString kept;  // JustClearedBalance, where the journal keeps it
    std::atomic<bool> keepWritable{true};  // the journal can write it (set from the test, read on the link's thread)
    Timer statusLoop{120000};

private:
    void add(const QString& what)
    {
        std::lock_guard lock(mutex_);
        events_.push_back({clock_.nowMs(), what});
    }
    ManualClock& clock_;
    mutable std::mutex mutex_;  // guards events_, kept (records come from the link's thread)
    std::vector<Event> events_;
};

class KioskSessionTest : public ::testing::Test {
protected:
    KioskSessionTest()
    {
        auto owned = std::make_unique<MachineLine>(machine);
        line = owned.get();
        session = std::make_unique<KioskSession>(host, std::move(owned));
    }
    ~KioskSessionTest() override { session.reset(); }

    // Lets the link's thread and the main thread finish whatever is due now.
    void settle()
    {
        for (int i = 0; i < 1000; ++i) {
            session->waitIdle();
            QCoreApplication::sendPostedEvents();
            const qint64 due = time.clock.nextDue();
            if (due < 0 || due > time.clock.nowMs())
                return;
            time.clock.advance(0);
        }
    }
    // Moves time on in 1 ms steps, settling after each, so that every exchange a timer
    // starts is over before time moves again.
    void run(qint64 ms)
    {
        // Work already handed to the link (a settle, a time-out) moves the clock first.
        settle();
        const qint64 until = time.clock.nowMs() + ms;
        while (time.clock.nowMs() < until) {
            time.clock.advance(1);
            settle();
        }
    }
    qint64 now() const { return time.clock.nowMs(); }
    QStringList logs() const
    {
        QStringList out;
        for (const auto& e : host.events())
            if (e.what.startsWith("log "))
                out << e.what.mid(4);
        return out;
    }

    ManualClockScope time;
    KioskMachine machine;
    MachineLine* line = nullptr;
    RecordingHost host{time.clock};
    std::unique_ptr<KioskSession> session;
};

TEST_F(KioskSessionTest, adapterMissingAtStart_oneMessage_thenNothingIsWrittenOrCounted)
{
    machine.setBehaviour(KioskBehaviour::Vanished);
    session->ElautKioskStart();
    run(20000);
    EXPECT_EQ(host.count("message unable to open serial port"), 1);
    EXPECT_TRUE(line->written().isEmpty());
    EXPECT_EQ(session->ErrorPass(), 0);
    EXPECT_EQ(host.count("screen out-of-order"), 0);

    // The link starts working by itself once the device opens.
    machine.setBehaviour(KioskBehaviour::Normal);
    run(1000);
    EXPECT_TRUE(machine.enabled());
}

TEST_F(KioskSessionTest, firstEnableTick_armsThePollsOnce_whichThenRunEvery5sThen1250Or3000ms)
{
    session->ElautKioskStart();
    const qint64 start = now();
    run(1000);
    EXPECT_TRUE(machine.enabled());
    EXPECT_EQ(logs().count("update points timer on"), 1);
    EXPECT_FALSE(session->ElautGetPointsTimer.isRunning());
    run(2000);
    EXPECT_TRUE(session->ElautGetPointsTimer.isRunning());
    EXPECT_EQ(session->ElautGetPointsTimer.period(), 5000);
    EXPECT_EQ(machine.counters().statuses, 0);

    run(5000);  // first poll at start + 3000 + 5000, no points
    EXPECT_EQ(machine.counters().statuses, 1);
    EXPECT_EQ(session->ElautGetPointsTimer.period(), 3000);

    machine.win(7);
    run(3000);
    EXPECT_EQ(machine.counters().statuses, 2);
    EXPECT_EQ(host.balance, "7");
    EXPECT_EQ(session->ElautGetPointsTimer.period(), 1250);
    EXPECT_TRUE(session->StillAdding());
    run(1250);
    EXPECT_EQ(machine.counters().statuses, 3);
    EXPECT_EQ(logs().count("update points timer on"), 1);
    EXPECT_GE(machine.counters().enables, 10);
    (void)start;
}

TEST_F(KioskSessionTest, transfer_settlesThenDisablesAndReadsAndRecords_thenHoldsTheMachineForTheAnswer)
{
    session->ElautKioskStart();
    run(4000);
    machine.win(12);
    host.balance = "12";
    session->ElautPleaseWait();
    const QByteArray before = machine.commandLog();
    const qint64 called = now();
    const size_t mark = host.events().size();
    session->ElautTransfer();
    EXPECT_FALSE(session->ElautEnableTimer.isRunning());
    EXPECT_FALSE(session->ElautGetPointsTimer.isRunning());
    settle();  // the settle and the first half of the transaction; no poll has run yet

    // Nothing was sent during the settle; the points were read after the Disable.
    EXPECT_EQ(machine.commandLog().mid(before.size()), QByteArray("SDS"));
    EXPECT_GE(host.when("record 4711 12"), called + 6250);
    const auto events = host.events();
    QStringList order;
    for (size_t i = mark; i < events.size(); ++i)
        if (!events[i].what.startsWith("log "))
            order << events[i].what;
    EXPECT_EQ(order, QStringList({"record 4711 12", "please-wait timer"}));
    EXPECT_LE(host.when("screen please-wait"), called);
    EXPECT_EQ(session->heldRow(), 1);

    // Until the back office answers, the machine stays disabled with its points.
    run(30000);
    EXPECT_EQ(machine.commandLog().mid(before.size()), QByteArray("SDS"));
    EXPECT_FALSE(machine.enabled());
    EXPECT_EQ(machine.points(), 12);

    session->pointsAnswered(1, "confirmed");
    settle();
    EXPECT_EQ(machine.commandLog().mid(before.size()), QByteArray("SDSTC"));
    EXPECT_EQ(host.count("cleared 1"), 1);
    EXPECT_EQ(machine.points(), 0);
    EXPECT_EQ(session->JustClearedBalance(), "12");
    EXPECT_EQ(host.kept, "12");
    EXPECT_EQ(session->heldRow(), 0);
    run(1100);
    // Both timers back, and the machine enabled again.
    EXPECT_TRUE(session->ElautEnableTimer.isRunning());
    EXPECT_TRUE(session->ElautGetPointsTimer.isRunning());
    EXPECT_TRUE(machine.enabled());
}

// Points won in the settle, before the Disable, are recorded with the rest (they used
// to be cleared from the machine without credit: 12 recorded, 15 cleared).
TEST_F(KioskSessionTest, pointsWonDuringTheSettle_areRecordedAndClearedWithTheRest)
{
    session->ElautKioskStart();
    run(4000);
    machine.win(12);
    host.balance = "12";
    machine.winJustBefore('D', 3);
    session->ElautTransfer();
    settle();
    EXPECT_EQ(host.count("record 4711 15"), 1);
    session->pointsAnswered(session->heldRow(), "confirmed");
    settle();
    EXPECT_EQ(machine.counters().pointsCleared, 15);
    EXPECT_EQ(machine.points(), 0);
}

// The back office's answer to the held row decides what the machine does.
struct AnswerCase {
    const char* name;
    const char* answer;
    QByteArray commandsAfter;  // after the transaction's Status, Disable, Status (Enables left out)
    bool enabledAfter;
    int pointsAfter;
    const char* hostEvent;  // what the journal is told; "" nothing
    friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

class KioskAnswer : public KioskSessionTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(KioskAnswer, heldRowAnswered_confirmedClears_refusedEnablesWithThePoints_unknownStaysDisabled)
{
    session->ElautKioskStart();
    run(4000);
    machine.win(12);
    host.balance = "12";
    session->ElautTransfer();
    settle();
    const qint64 row = session->heldRow();
    ASSERT_NE(row, 0);
    const QByteArray before = machine.commandLog();

    session->pointsAnswered(row, GetParam().answer);
    run(10000);
    QByteArray after = machine.commandLog().mid(before.size());
    // Nothing at all goes to a machine that waits for the answer.
    if (!GetParam().enabledAfter)
        EXPECT_EQ(after, QByteArray());
    after.replace("E", "");
    EXPECT_TRUE(after.startsWith(GetParam().commandsAfter)) << after.constData();
    EXPECT_EQ(machine.enabled(), GetParam().enabledAfter);
    EXPECT_EQ(machine.points(), GetParam().pointsAfter);
    EXPECT_EQ(session->heldRow(), QString(GetParam().hostEvent).isEmpty() ? row : 0);
    if (!QString(GetParam().hostEvent).isEmpty())
        EXPECT_EQ(host.count(QString(GetParam().hostEvent).arg(row)), 1);
    EXPECT_EQ(host.count(QStringLiteral("record 4711 12")), 1);
}

INSTANTIATE_TEST_SUITE_P(Answers, KioskAnswer,
    ::testing::Values(AnswerCase{"confirmed", "confirmed", "TC", true, 0, "cleared %1"},
                      // Offered again at the next payout: the polls find them.
                      AnswerCase{"refused", "refused", "S", true, 12, "left %1"},
                      AnswerCase{"unknown", "unknown", "", false, 12, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The outbox's answer reached the main thread before the transfer's hold did, and was
// passed over: the hold finds it in the journal and the machine is cleared all the same.
TEST_F(KioskSessionTest, answerThatCameBeforeTheHold_isFoundAndTheMachineCleared)
{
    session->ElautKioskStart();
    run(4000);
    machine.win(12);
    host.balance = "12";
    host.answerBeforeHeld = movement::Confirmed;
    session->ElautTransfer();
    settle();
    run(10000);
    EXPECT_EQ(machine.points(), 0);
    EXPECT_EQ(host.count(QStringLiteral("cleared 1")), 1);
    EXPECT_EQ(session->heldRow(), 0);
}

// A restart finds a row whose answer the journal already holds (KioskFlow::open): the
// session holds it before it starts, and the machine, disabled since the cut, is
// cleared without being enabled first and without a second record. The same answer
// arriving from the outbox as well moves it only once.
TEST_F(KioskSessionTest, restartFindsAConfirmedRow_clearsTheMachineOnce_beforeEnablingIt_andRecordsNothing)
{
    machine.win(12);  // disabled, holding the points of row 7
    session->holdForAnswer(7, "12");
    session->pointsAnswered(7, "confirmed");
    session->pointsAnswered(7, "confirmed");
    session->ElautKioskStart();
    run(10000);
    EXPECT_EQ(machine.commandLog().left(2), QByteArray("TC"));
    EXPECT_EQ(machine.counters().transfers, 1);
    EXPECT_EQ(machine.counters().clearsDone, 1);
    EXPECT_EQ(machine.points(), 0);
    EXPECT_EQ(host.count("cleared 7"), 1);
    EXPECT_EQ(host.lastRow, 0);
    EXPECT_TRUE(machine.enabled());
    // The next poll sees the machine empty: the guard ends.
    EXPECT_EQ(session->JustClearedBalance(), "0");
}

TEST_F(KioskSessionTest, restartFindsARowWithoutAnswer_keepsTheMachineDisabled_untilTheAnswerComes)
{
    machine.win(12);
    session->holdForAnswer(7, "12");
    session->ElautKioskStart();
    run(30000);
    EXPECT_FALSE(machine.enabled());
    EXPECT_EQ(machine.counters().requests, 0);
    EXPECT_TRUE(logs().contains("kiosk: points of row 7 wait for the back office; the machine stays disabled"));

    session->pointsAnswered(7, "confirmed");
    run(1500);
    EXPECT_EQ(machine.counters().clearsDone, 1);
    EXPECT_TRUE(machine.enabled());
}

// Until the journal says the points have left the machine a restart would clear it
// again, taking whatever was won since without credit: the machine stays disabled
// until the row is written cleared.
TEST_F(KioskSessionTest, clearThatCannotBeWritten_keepsTheMachineDisabled_untilItIs)
{
    session->ElautKioskStart();
    run(4000);
    machine.win(12);
    session->ElautTransfer();
    settle();
    host.clearWritable = false;
    session->pointsAnswered(session->heldRow(), "confirmed");
    run(10000);
    EXPECT_EQ(machine.points(), 0);
    EXPECT_FALSE(machine.enabled());
    EXPECT_GE(host.count("cleared 1"), 2);
    EXPECT_EQ(session->heldRow(), 1);

    host.clearWritable = true;
    run(3000);
    EXPECT_EQ(session->heldRow(), 0);
    EXPECT_TRUE(machine.enabled());
}

TEST_F(KioskSessionTest, rowThatCannotBeWritten_recordsNothing_andEnablesTheMachineWithItsPoints)
{
    session->ElautKioskStart();
    run(4000);
    machine.win(12);
    host.recordFails = true;
    session->ElautTransfer();
    settle();
    run(2000);
    EXPECT_EQ(session->heldRow(), 0);
    EXPECT_EQ(host.count("please-wait timer"), 1);
    EXPECT_TRUE(machine.enabled());
    EXPECT_EQ(machine.points(), 12);
    EXPECT_EQ(machine.counters().transfers, 0);
}

struct ClearCheckCase {
    const char* name;
    KioskBehaviour atClear;
    bool outOfOrderAfter;
};

class KioskClearCheck : public KioskSessionTest, public ::testing::WithParamInterface<ClearCheckCase> {};

TEST_P(KioskClearCheck, pollAfterACreditedTransfer_of12_endsTheCheckAt0_orShutsDownAt12)
{
    session->ElautKioskStart();
    run(4000);
    machine.win(12);
    host.balance = "12";
    session->ElautTransfer();
    settle();
    machine.setBehaviour(GetParam().atClear);
    session->pointsAnswered(session->heldRow(), "confirmed");
    settle();
    machine.setBehaviour(KioskBehaviour::Normal);
    ASSERT_EQ(session->JustClearedBalance(), "12");
    run(6000);  // the polls restart 75 ms after the transaction, first one 5 s later

    if (!GetParam().outOfOrderAfter) {
        EXPECT_TRUE(logs().contains("reseting JustClearedBalance to 0"));
        EXPECT_EQ(session->JustClearedBalance(), "0");
        EXPECT_FALSE(host.OutOfOrder);
        return;
    }
    EXPECT_TRUE(logs().contains("JustClearedBalance>0 and we didnt get 0 on first pass"));
    EXPECT_TRUE(host.OutOfOrder);
    EXPECT_EQ(host.skips, 3);
    EXPECT_EQ(host.balance, "0");
    EXPECT_EQ(host.count("status loop 500"), 1);
    EXPECT_EQ(host.count("window shown"), 1);
    EXPECT_EQ(host.count("message Reset Yellow Kiosk"), 4);
    EXPECT_FALSE(session->ElautEnableTimer.isRunning());
    EXPECT_FALSE(session->ElautGetPointsTimer.isRunning());
    EXPECT_FALSE(session->StillAdding());
    EXPECT_EQ(session->JustClearedBalance(), "12");
    EXPECT_EQ(host.count("record 4711 12"), 1);
    // The counting task's poll finds the same points: they count as nothing.
    session->setStillAdding(true);
    EXPECT_EQ(session->GetPoints("0"), "0");
    EXPECT_FALSE(session->StillAdding());
    // Found again while out of order for it: no second round of messages.
    settle();
    EXPECT_EQ(host.count("message Reset Yellow Kiosk"), 4);
    EXPECT_FALSE(session->ElautEnableTimer.isRunning());
}

INSTANTIATE_TEST_SUITE_P(Machine, KioskClearCheck,
    ::testing::Values(ClearCheckCase{"cleared", KioskBehaviour::Normal, false},
                      ClearCheckCase{"keepsPointsAfterClear", KioskBehaviour::KeepsPointsAfterClear, true},
                      ClearCheckCase{"clearRefused", KioskBehaviour::ClearRefused, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A credited transfer is checked before the machine is enabled again: a player who
// wins at once (or while a restarted reader is still starting) is not taken for points
// the machine failed to clear. (Checked at the first poll only, such points put the
// reader out of order and staff reset them without credit.)
TEST_F(KioskSessionTest, pendingClearCheck_isMadeBeforeEnabling_soPointsWonAtOnceAreCountedNotReset)
{
    host.kept = "12";  // the journal: the last transfer, not yet seen cleared
    session = std::make_unique<KioskSession>(host, std::make_unique<MachineLine>(machine));
    session->ElautKioskStart();
    run(1000);
    ASSERT_TRUE(machine.enabled());
    EXPECT_EQ(machine.commandLog().left(2), QByteArray("SE"));
    EXPECT_EQ(session->JustClearedBalance(), "0");

    ASSERT_TRUE(machine.play(5));
    run(10000);
    EXPECT_FALSE(host.OutOfOrder);
    EXPECT_EQ(host.count("message Reset Yellow Kiosk"), 0);
    EXPECT_EQ(host.balance, "5");
}

// The guard of a transfer cannot be written on its own, and the machine keeps the
// credited points: the guard is in the journal all the same, with the row's clear, so a
// restart never enables the machine with those points (they would be credited again).
TEST_F(KioskSessionTest, transferGuardThatCannotBeWrittenAlone_goesWithTheRowsClear_andARestartKeepsTheMachineDisabled)
{
    session->ElautKioskStart();
    run(4000);
    machine.win(12);
    session->ElautTransfer();
    settle();
    ASSERT_EQ(session->heldRow(), 1);
    host.keepWritable = false;
    machine.setBehaviour(KioskBehaviour::KeepsPointsAfterClear);
    session->pointsAnswered(1, "confirmed");
    settle();
    EXPECT_EQ(host.count("cleared 1"), 1);
    EXPECT_EQ(session->heldRow(), 0);
    EXPECT_EQ(host.loadJustCleared(), "12");

    // A restart (the journal writes again) with the 12 credited points still on the
    // machine: staff are asked, the machine is never enabled, nothing is counted.
    host.keepWritable = true;
    machine.setBehaviour(KioskBehaviour::Normal);
    const int enables = machine.counters().enables;
    session = std::make_unique<KioskSession>(host, std::make_unique<MachineLine>(machine));
    session->ElautKioskStart();
    run(10000);
    EXPECT_EQ(machine.counters().enables, enables);
    EXPECT_EQ(machine.points(), 12);
    EXPECT_TRUE(host.OutOfOrder);
    EXPECT_EQ(host.balance, "0");
}

// The machine seen empty, but the journal cannot let the guard go: it stays, and the
// machine stays disabled until the journal can. Enabled with the guard still in the
// journal, a restart would take the next winnings for the last transfer's points and
// have staff reset them, uncredited.
TEST_F(KioskSessionTest, pendingClearCheck_whoseEndCannotBeWritten_keepsTheGuardAndTheMachineDisabled_untilItCan)
{
    host.kept = "12";
    session = std::make_unique<KioskSession>(host, std::make_unique<MachineLine>(machine));
    host.keepWritable = false;
    session->ElautKioskStart();
    run(4000);
    EXPECT_FALSE(machine.enabled());
    EXPECT_EQ(machine.counters().enables, 0);
    EXPECT_EQ(session->JustClearedBalance(), "12");
    EXPECT_EQ(host.loadJustCleared(), "12");

    host.keepWritable = true;
    run(2000);
    EXPECT_TRUE(machine.enabled());
    EXPECT_EQ(session->JustClearedBalance(), "0");
    EXPECT_EQ(host.loadJustCleared(), "0");
}

// The check while the machine shows points: it is never enabled, and staff are asked
// once; a Status that gets no reply leaves it disabled and the check for the next tick.
TEST_F(KioskSessionTest, pendingClearCheck_withPointsStillShown_neverEnablesTheMachine)
{
    host.kept = "12";
    machine.win(12);
    session = std::make_unique<KioskSession>(host, std::make_unique<MachineLine>(machine));
    machine.setBehaviour(KioskBehaviour::Silent);
    session->ElautKioskStart();
    run(3000);
    EXPECT_EQ(machine.counters().enables, 0);
    EXPECT_EQ(session->JustClearedBalance(), "12");
    machine.setBehaviour(KioskBehaviour::Normal);
    run(1000);
    EXPECT_FALSE(machine.enabled());
    EXPECT_TRUE(host.OutOfOrder);
    EXPECT_EQ(host.count("message Reset Yellow Kiosk"), 4);
    EXPECT_EQ(machine.counters().enables, 0);
}

TEST_F(KioskSessionTest, fiveFailures_showOutOfOrder_andTheStatusLoopBringsTheMainScreenBackAbout6sLater)
{
    session->ElautKioskStart();
    run(3500);
    machine.setBehaviour(KioskBehaviour::Silent);
    while (session->ErrorPass() < 5 && now() < 60'000'000)
        run(100);
    run(100);
    EXPECT_GE(host.count("screen out-of-order"), 1);
    EXPECT_EQ(host.balance, "0");
    EXPECT_GE(logs().count("Method KioskOffline called"), 5);
    machine.setBehaviour(KioskBehaviour::Normal);
    run(10000);
    // Every failure from the fifth on showed out of order again; the main screen came
    // back 6 s after the last of them.
    qint64 lastOutOfOrder = -1;
    for (const auto& e : host.events())
        if (e.what == "screen out-of-order")
            lastOutOfOrder = e.at;
    const qint64 back = host.when("screen main", lastOutOfOrder);
    ASSERT_GT(back, 0);
    EXPECT_EQ(back - lastOutOfOrder, 6000);
}

TEST_F(KioskSessionTest, shutDownInOrder_drainsFlushesAndClosesThePort_butOutOfOrderLeavesItOpen)
{
    session->ElautKioskStart();
    run(2000);
    session->ElautKioskShutDown();
    run(500);
    EXPECT_EQ(line->closes(), 1);
    EXPECT_FALSE(session->ElautEnableTimer.isRunning());

    session->ElautKioskStart();
    run(2000);
    host.OutOfOrder = true;
    session->ElautKioskShutDown();
    run(500);
    EXPECT_EQ(line->closes(), 1);
    EXPECT_TRUE(line->isOpen());
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
