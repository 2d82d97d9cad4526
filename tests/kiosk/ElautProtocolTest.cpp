// The Elaut protocol against the machine model: frames, sequence, reply filing, the
// points poll and the points transaction, on a manual clock (a reply that never comes
// costs no real time).

#include "KioskFixture.h"
#include "kiosk/Elaut.h"
#include "kiosk/ElautFrame.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <functional>

using namespace pellindrow;
using namespace pellindrow::test;
using sim::KioskBehaviour;
using sim::KioskMachine;
using sim::MachineLine;

// ---- frames ----

TEST(ElautFrame, enableWithDigit3_isTheDocumentedSevenBytes)
{
    EXPECT_EQ(elaut::requestFrame('3', elaut::Command::Enable), bytes({0x02, 0x51, 0x33, 0x45, 0x33, 0x37, 0x03}));
}

TEST(ElautFrame, clearWithDigit4AndArgument5_isTheDocumentedNineBytes)
{
    EXPECT_EQ(elaut::requestFrame('4', elaut::Command::Clear, '5'),
              bytes({0x02, 0x51, 0x34, 0x43, 0x3D, 0x35, 0x43, 0x36, 0x03}));
}

TEST(ElautFrame, checksumBelow0x10_keepsItsLeadingZero)
{
    // Q 9 C = 0xF5: the bytes sum to 0x1FF, so the checksum is 0x01.
    const QByteArray f = elaut::requestFrame('9', elaut::Command::Clear, static_cast<char>(0xF5));
    EXPECT_EQ(f.size(), 9);
    EXPECT_EQ(f.mid(6, 2), QByteArray("01"));
    EXPECT_EQ(elaut::checksumText(0x0A), QByteArray("0A"));
}

TEST(ElautFrame, everyFrame_sumsToZeroWithItsChecksum)
{
    for (char digit = '0'; digit <= '9'; ++digit) {
        for (auto c : {elaut::Command::Enable, elaut::Command::Status, elaut::Command::Disable,
                       elaut::Command::Transfer, elaut::Command::Clear}) {
            const QByteArray f = elaut::requestFrame(digit, c, '7');
            const QByteArray body = f.mid(1, f.size() - 4);
            unsigned sum = 0;
            for (char b : body)
                sum += static_cast<quint8>(b);
            sum += f.mid(f.size() - 3, 2).toUInt(nullptr, 16);
            EXPECT_EQ(sum % 256, 0u) << elaut::name(c) << " digit " << digit;
            EXPECT_EQ(f.front(), elaut::STX);
            EXPECT_EQ(f.back(), elaut::ETX);
        }
    }
}

TEST(ElautFrame, replyFields_areCutAtTheirPositions)
{
    EXPECT_EQ(elaut::statusPoints("A3S=2=1234XY"), QByteArray("1234"));
    EXPECT_EQ(elaut::character5("A3S=2=1234XY"), QByteArray("2"));
    EXPECT_EQ(elaut::transferredPoints("A5T=12=7XY"), QByteArray("12"));
    EXPECT_EQ(elaut::clearArgument("A5T=12=7XY"), '7');
    EXPECT_EQ(elaut::clearArgument(" "), 0);
    EXPECT_EQ(elaut::statusPoints(""), QByteArray());
}

// ---- exchanges ----

// What the protocol tells its owner, written down; the guard is kept here as the
// journal keeps it, so a new Elaut (a restart) reads it back.
class RecordingElautHost : public Elaut::Host {
public:
    void log(const QString& text) override { logged << text; }
    void offline(int errorPass) override { offlines.push_back(errorPass); }
    void restartPollsLater(int ms) override { restarts.push_back(ms); }
    QString loadJustCleared() override { return kept; }
    bool keepJustCleared(const QString& value) override
    {
        kept = value;
        return true;
    }

    QStringList logged;
    std::vector<int> offlines;
    std::vector<int> restarts;
    QString kept;
};

class ElautExchange : public ::testing::Test {
protected:
    ElautExchange() : line(machine) {}
    Elaut& elaut()
    {
        if (!elaut_)
            elaut_ = std::make_unique<Elaut>(line, host);
        return *elaut_;
    }
    void restart() { elaut_.reset(); }
    // The sequence digits of every frame the reader wrote.
    QByteArray digitsWritten() const
    {
        QByteArray digits;
        const QByteArray w = line.written();
        for (qsizetype i = 0; i + 2 < w.size(); ++i)
            if (w.at(i) == elaut::STX && w.at(i + 1) == 'Q')
                digits.append(w.at(i + 2));
        return digits;
    }
    void startMachineWith(int points)
    {
        machine.win(points);
        ASSERT_FALSE(elaut().Enable().isEmpty());
    }

    ManualClockScope time;
    KioskMachine machine;
    MachineLine line;
    RecordingElautHost host;
    QStringList& logged = host.logged;
    std::vector<int>& offline = host.offlines;
    std::vector<int>& restarts = host.restarts;

private:
    std::unique_ptr<Elaut> elaut_;
};

// A line that only ever sends noise (no ETX) must not grow the reader's memory, and a
// reply that begins after the noise is still read whole.
TEST(ElautFrame, noiseWithoutETX_isDropped_andAReplyAfterItStillArrives)
{
    elaut::ReplySplitter splitter;
    for (int i = 0; i < 1000; ++i)
        EXPECT_TRUE(splitter.feed(QByteArray(100, 'x')).empty());
    EXPECT_LE(splitter.pendingBytes(), elaut::ReplySplitter::kMaxPending);

    QByteArray burst(300, 'x');
    burst.append(elaut::STX);
    burst.append("Q3E1A2");
    EXPECT_TRUE(splitter.feed(burst).empty());
    const auto replies = splitter.feed(QByteArray(1, elaut::ETX));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], QByteArray("Q3E1A2"));
}

// A serial line splits the same bytes anywhere; what the reader makes of them must not
// depend on where. Before, a run of noise was cut back only at the end of each read, so
// the same noise gave different replies and kept bytes in different splits.
TEST(ElautFrame, anySplitOfTheSameBytes_givesTheSameRepliesAndKeepsTheSameBytes)
{
    const QByteArray stx(1, elaut::STX), etx(1, elaut::ETX);
    struct Case {
        const char* name;
        QByteArray bytes;
        std::vector<QByteArray> replies;
        int kept;
    };
    const Case cases[] = {
        {"a reply", stx + "Q3E1A2" + etx, {"Q3E1A2"}, 0},
        {"noise with no ETX (found by the fuzzer)", QByteArray(270, '\xff'), {}, 0},
        {"noise, then a reply in the same run", QByteArray(300, 'x') + stx + "Q3E1A2" + etx, {"Q3E1A2"}, 0},
        {"noise ended by an ETX, then a reply", QByteArray(300, 'x') + etx + stx + "Q4S1" + etx, {"Q4S1"}, 0},
        {"a reply, then a reply begun", stx + "Q3E1A2" + etx + stx + "Q4", {"Q3E1A2"}, 3},
        {"a start lost in noise", stx + QByteArray(300, 'x') + etx, {}, 0},
    };
    for (const Case& c : cases) {
        for (int chunk : {0, 1, 7, 100, 255, 257}) {
            elaut::ReplySplitter splitter;
            std::vector<QByteArray> replies;
            const int step = chunk == 0 ? static_cast<int>(c.bytes.size()) : chunk;
            for (qsizetype at = 0; at < c.bytes.size(); at += step)
                for (auto& reply : splitter.feed(c.bytes.mid(at, step)))
                    replies.push_back(reply);
            EXPECT_EQ(replies, c.replies) << c.name << ", reads of " << chunk;
            EXPECT_EQ(splitter.pendingBytes(), c.kept) << c.name << ", reads of " << chunk;
        }
    }
}

TEST_F(ElautExchange, sequence_startsAt3_isSharedByAllCommands_andWrapsAfter9To0)
{
    auto& e = elaut();
    e.Enable();
    e.Status();
    e.Disable();
    for (int i = 0; i < 6; ++i)
        e.Status();
    e.Enable();
    EXPECT_EQ(digitsWritten(), QByteArray("3456789012"));
}

TEST_F(ElautExchange, replyIsFiledUnderItsCommandLetter_whateverItsSequenceDigit)
{
    const QByteArray reply = elaut().Status();
    EXPECT_EQ(reply, elaut().LastStatus);
    EXPECT_EQ(reply.at(2), 'S');
    line.inject(KioskMachine::frame("A0E=1"));  // a stale digit: still an Enable reply
    machine.setBehaviour(KioskBehaviour::Silent);
    EXPECT_TRUE(elaut().Enable().startsWith("A0E=1"));
}

struct FramingCase {
    const char* name;
    QByteArray injected;
};

class ElautFraming : public ElautExchange, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(ElautFraming, statusReplyWithOrWithoutSTX_filesTheSameText)
{
    machine.setBehaviour(KioskBehaviour::Silent);
    line.inject(GetParam().injected);
    EXPECT_EQ(elaut().Status(), QByteArray("A3S=2=12XY"));
    EXPECT_EQ(elaut().ErrorPass(), 0);
}

INSTANTIATE_TEST_SUITE_P(Replies, ElautFraming,
    ::testing::Values(FramingCase{"withSTX", QByteArray("\x02" "A3S=2=12XY\x03")},
                      FramingCase{"withoutSTX", QByteArray("A3S=2=12XY\x03")},
                      FramingCase{"afterNoiseEndedByETX", QByteArray("junk\x03" "A3S=2=12XY\x03")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ElautExchange, twoRepliesInOneBurst_onlyTheLastIsFiled_andTheWaitingStatusTimesOut)
{
    machine.setBehaviour(KioskBehaviour::Silent);
    line.inject(KioskMachine::frame("A3S=2=12") + KioskMachine::frame("A3E=1"));
    const qint64 before = time.clock.nowMs();
    EXPECT_EQ(elaut().Status(), QByteArray());
    EXPECT_TRUE(elaut().LastEnable.startsWith("A3E=1"));
    EXPECT_EQ(elaut().LastStatus, QByteArray(" "));
    EXPECT_EQ(offline, std::vector<int>{1});
    // 50 ticks of the 60-a-second counter.
    EXPECT_NEAR(time.clock.nowMs() - before, 834, 20);
}

struct FaultCase {
    const char* name;
    KioskBehaviour behaviour;
    int errorsAfterEnable;  // a port that will not open counts twice
};

class ElautFaults : public ElautExchange, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ElautFaults, enableWithoutAUsableReply_returnsEmpty_andCountsTheFailure)
{
    machine.setBehaviour(GetParam().behaviour);
    EXPECT_EQ(elaut().Enable(), QByteArray());
    EXPECT_EQ(elaut().ErrorPass(), GetParam().errorsAfterEnable);
    EXPECT_EQ(offline.size(), static_cast<size_t>(GetParam().errorsAfterEnable));
}

INSTANTIATE_TEST_SUITE_P(Machine, ElautFaults,
    ::testing::Values(FaultCase{"silent", KioskBehaviour::Silent, 1},
                      FaultCase{"garbage", KioskBehaviour::Garbage, 1},
                      FaultCase{"wrongLetter", KioskBehaviour::WrongLetter, 1},
                      FaultCase{"twoInOneBurst", KioskBehaviour::TwoRepliesInOneBurst, 1},
                      FaultCase{"portGone", KioskBehaviour::Vanished, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ElautExchange, portGone_writesNothing)
{
    machine.setBehaviour(KioskBehaviour::Vanished);
    elaut().Status();
    EXPECT_TRUE(line.written().isEmpty());
}

// ---- the points poll ----

TEST_F(ElautExchange, pointsThatStopGrowing_keepStillAddingForThreePolls_andDropItOnTheFourth)
{
    startMachineWith(10);
    std::vector<bool> stillAdding;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(elaut().GetPoints("10").points, "10");
        stillAdding.push_back(elaut().StillAdding());
    }
    EXPECT_EQ(stillAdding, (std::vector<bool>{true, true, true, false, false}));
    // New points start it again at once.
    machine.win(2);
    EXPECT_EQ(elaut().GetPoints("10").points, "12");
    EXPECT_TRUE(elaut().StillAdding());
    EXPECT_EQ(elaut().GettingPointsPass, 0);
}

TEST_F(ElautExchange, noPointsAndNoBalance_leaveStillAddingAsItWas)
{
    startMachineWith(0);
    elaut().setStillAdding(true);
    for (int i = 0; i < 5; ++i)
        elaut().GetPoints("0");
    EXPECT_TRUE(elaut().StillAdding());
    EXPECT_EQ(elaut().GettingPointsPass, 0);
}

// ---- the points transaction ----

TEST_F(ElautExchange, transaction_readsThePointsAfterTheDisable_thenTransfersAndClearsThemOnlyWhenAsked)
{
    startMachineWith(12);
    EXPECT_EQ(elaut().DIsableandGetPoints(), "12");
    // Disabled and read again; nothing is transferred or cleared before the back office
    // has answered.
    EXPECT_EQ(machine.commandLog(), QByteArray("ESDS"));
    EXPECT_FALSE(machine.enabled());
    EXPECT_EQ(machine.points(), 12);
    EXPECT_EQ(elaut().JustClearedBalance(), "0");

    EXPECT_TRUE(elaut().TransferAndClear("12"));
    elaut().FinishTransaction();
    EXPECT_EQ(machine.commandLog(), QByteArray("ESDSTC"));
    EXPECT_EQ(machine.points(), 0);
    EXPECT_EQ(elaut().JustClearedBalance(), "12");
    EXPECT_EQ(host.kept, "12");
    EXPECT_EQ(restarts, std::vector<int>{75});
    EXPECT_EQ(logged, QStringList({"Method Elaut.DisableandGetPoints called", "Points being written to account",
                                   "Points Transfer Confirmed - Clearing", "Cleared Successfully"}));
}

// Points a player wins in the settle before the transfer reach the machine before its
// Disable: they are in the amount read, and so in what is recorded and then cleared.
// (Read before the Disable, 12 were recorded and 15 cleared.)
TEST_F(ElautExchange, pointsWonJustBeforeTheDisable_areInTheAmountRead_andClearedWithTheRest)
{
    startMachineWith(12);
    machine.winJustBefore('D', 3);
    const QString points = elaut().DIsableandGetPoints();
    EXPECT_EQ(points, "15");
    EXPECT_TRUE(elaut().TransferAndClear(points));
    EXPECT_EQ(machine.counters().pointsCleared, 15);
    EXPECT_EQ(machine.counters().pointsWon, 15);
}

struct NothingToRecordCase {
    const char* name;
    int points;  // on the machine
    std::function<void(KioskMachine&, RecordingElautHost&)> arrange;
    QByteArray commands;  // sent by the transaction
    bool leftDisabled;
    friend void PrintTo(const NothingToRecordCase& c, std::ostream* os) { *os << c.name; }
};

class ElautNothingToRecord : public ElautExchange, public ::testing::WithParamInterface<NothingToRecordCase> {};

TEST_P(ElautNothingToRecord, transactionThatCannotGoOn_givesNoPoints_andLeavesThemOnTheMachine)
{
    GetParam().arrange(machine, host);
    startMachineWith(GetParam().points);
    const QByteArray before = machine.commandLog();
    EXPECT_EQ(elaut().DIsableandGetPoints(), QString());
    EXPECT_EQ(machine.commandLog().mid(before.size()), GetParam().commands);
    EXPECT_EQ(machine.points(), GetParam().points);
    EXPECT_EQ(!machine.enabled(), GetParam().leftDisabled);
    EXPECT_FALSE(logged.contains("Points being written to account"));
}

INSTANTIATE_TEST_SUITE_P(Machine, ElautNothingToRecord,
    ::testing::Values(
        NothingToRecordCase{"machineBusy", 12, [](KioskMachine& m, RecordingElautHost&) { m.forceState('1'); }, "S",
                            false},
        NothingToRecordCase{"disableUnanswered", 12, [](KioskMachine& m, RecordingElautHost&) { m.setIgnored("D"); },
                            "SD", false},
        // The machine has not been seen empty since the last credited transfer.
        NothingToRecordCase{"lastTransferNotSeenCleared", 12,
                            [](KioskMachine&, RecordingElautHost& h) { h.kept = "12"; }, "SD", true},
        NothingToRecordCase{"noPoints", 0, [](KioskMachine&, RecordingElautHost&) {}, "SDS", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ElautExchange, clearWithoutAUsableTransferReply_isNotSent_andTheGuardHoldsTheRecordedAmount)
{
    startMachineWith(12);
    ASSERT_EQ(elaut().DIsableandGetPoints(), "12");
    machine.setIgnored("T");
    EXPECT_FALSE(elaut().TransferAndClear("12"));
    EXPECT_EQ(machine.commandLog(), QByteArray("ESDST"));
    EXPECT_FALSE(logged.contains("Cleared Successfully"));
    // Credited all the same: the guard holds the amount.
    EXPECT_EQ(elaut().JustClearedBalance(), "12");
}

// Double credit: once the back office has the points, a machine that still shows them
// (clear refused, clear acknowledged but not done, or no clear at all) is the failed-
// clear case, also after a restart of the reader; the points are never offered again.
struct DoubleCreditCase {
    const char* name;
    KioskBehaviour behaviour;
};

class ElautDoubleCredit : public ElautExchange, public ::testing::WithParamInterface<DoubleCreditCase> {};

TEST_P(ElautDoubleCredit, creditedPointsLeftOnTheMachine_areNeverCountedOrOfferedAgain)
{
    startMachineWith(12);
    ASSERT_EQ(elaut().DIsableandGetPoints(), "12");
    machine.setBehaviour(GetParam().behaviour);
    elaut().TransferAndClear("12");
    ASSERT_EQ(machine.points(), 12);

    restart();  // the reader restarts; the guard comes back from where it was kept
    machine.setBehaviour(KioskBehaviour::Normal);
    elaut().Enable();
    const Elaut::Points p = elaut().GetPoints("0");
    EXPECT_TRUE(p.uncleared);
    EXPECT_FALSE(elaut().StillAdding());
    EXPECT_TRUE(logged.contains("JustClearedBalance>0 and we didnt get 0 on first pass"));
    EXPECT_EQ(elaut().DIsableandGetPoints(), QString());

    // The operator resets the machine: the next poll ends the check.
    machine.operatorReset();
    EXPECT_FALSE(elaut().GetPoints("0").uncleared);
    EXPECT_EQ(elaut().JustClearedBalance(), "0");
    EXPECT_EQ(host.kept, "0");
    EXPECT_TRUE(logged.contains("reseting JustClearedBalance to 0"));
}

INSTANTIATE_TEST_SUITE_P(Machine, ElautDoubleCredit,
    ::testing::Values(DoubleCreditCase{"clearRefused", KioskBehaviour::ClearRefused},
                      DoubleCreditCase{"keepsPointsAfterClear", KioskBehaviour::KeepsPointsAfterClear}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ElautExchange, statusWithoutReply_doesNotEndTheClearCheck)
{
    startMachineWith(12);
    ASSERT_EQ(elaut().DIsableandGetPoints(), "12");
    machine.setBehaviour(KioskBehaviour::KeepsPointsAfterClear);
    elaut().TransferAndClear("12");
    machine.setBehaviour(KioskBehaviour::Silent);
    elaut().GetPoints("0");
    EXPECT_EQ(elaut().JustClearedBalance(), "12");
    machine.setBehaviour(KioskBehaviour::Normal);
    EXPECT_TRUE(elaut().GetPoints("0").uncleared);
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
