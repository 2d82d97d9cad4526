// Ticket counting and the e-ticket payout, as the main window runs them but without the
// window (no browser engine starts). The simulated
// game raises its ticket request line and drops it once it has seen the notches it was
// told to pay; the back office is a loopback server; the reader's timers run on a
// manual clock. The notches themselves are real pulses, at the fastest ticket speed.

#include "tests/screens/ScreenFixture.h"

#include "game_io/GameLines.h"
#include "game_io/Gpio.h"
#include "game_io/PulseEngine.h"
#include "lighting/APA102.h"

#include <QProcess>

#include <future>
#include <memory>

using namespace pellindrow;
using pellindrow::test::ScreenFixture;
using pellindrow::test::TestScreen;

namespace {

const QString kBalanceDisable = QStringLiteral("qel_getbalanceanddisableeticket.php");
const QString kLiveCard =
    QStringLiteral("<balance>5.00</balance><disableeticket>0</disableeticket><livecard>1</livecard>");

QString record(const QString& card, const QString& amount)
{
    return ScreenFixture::target(QStringLiteral("qel_eticketwin.php?bcode=%1&device_id=11&etickets=%2").arg(card, amount));
}

// The LED effect script running now ("" when none).
QString led()
{
    if (!APA102::sh)
        return QString();
    const QString line = APA102::sh->arguments().value(1);
    return line.section(QLatin1Char('/'), -1).remove(QLatin1Char('\''));
}

}  // namespace

class TicketPayoutTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ScreenFixture> f;
    TestScreen* w = nullptr;
    int baseNotches = 0;
    int finishedRuns = 0;
    // App.ETicketBalance as each update left it, marked "!" when the Congrats screen
    // was not up afterwards.
    QStringList shown;

    // Opens the main window and lets the ticket advance of its opening pass, so that
    // every notch after it answers a ticket request. The poll is due 500 ms from here.
    void openQuiet()
    {
        w = f->open();
        f->clock.advance(3000);
        baseNotches = f->game.notches();
        QCOMPARE(baseNotches, 6);
        connect(&w->UITask, &Task::Finished, this, [this] { ++finishedRuns; });
        connect(&w->UITask, &Task::UpdateUIEvent, this, [this](const QVariantMap& update) {
            if (!update.contains(QStringLiteral("ETicket")))
                return;  // the count's end
            shown << f->app->ETicketBalance.get() + (f->app->Showing_Congrats ? "" : "!");
        });
        f->office.clearRequests();
    }

    // Waits for the counting run to end and for its last timer changes to land.
    void waitCounted(int runsBefore)
    {
        QTRY_VERIFY_WITH_TIMEOUT(finishedRuns > runsBefore, 60000);
        QVERIFY(w->UITask.wait(60000));
        QCoreApplication::sendPostedEvents();
    }

    // The game asks already; the next poll notices and the task counts what it asks for.
    void countWhatTheGameAsks()
    {
        const int runs = finishedRuns;
        f->clock.advance(500);
        waitCounted(runs);
    }

    // The game pays `tickets`; the next poll notices and the task counts them all.
    void payAndCount(int tickets)
    {
        const int runs = finishedRuns;
        f->game.payTickets(tickets);
        f->clock.advance(500);
        waitCounted(runs);
    }

    // A play was paid with `card`, its e-tickets on: the game's tickets go to it.
    void bindPlay(const QString& card, bool mayCredit = true) { w->ticketPayout().bindTickets(card, mayCredit); }

    // Rows of the journal's tickets at `step`.
    qint64 ticketRowsAt(const QString& step) const
    {
        return f->backOffice->outbox().journalRead(
            [&](sqlite3* db) { return journal::countAt(db, movement::Tickets, step); });
    }

    QStringList records() const
    {
        return f->office.requests().filter(QStringLiteral("qel_eticketwin.php"));
    }

    // E-tickets recorded for `card` so far, and for any card.
    int creditedTo(const QString& card) const
    {
        int sum = 0;
        for (const QString& r : records())
            if (r.contains(QStringLiteral("bcode=") + card + QLatin1Char('&')))
                sum += r.section(QStringLiteral("etickets="), 1).toInt();
        return sum;
    }
    int creditedInAll() const
    {
        int sum = 0;
        for (const QString& r : records())
            sum += r.section(QStringLiteral("etickets="), 1).toInt();
        return sum;
    }

    // The reader's program ends and starts again on the same home folder: a fresh
    // settings record and back office (the outbox reopens its file), then the window.
    void restartProgram()
    {
        const bool swipeToCollect = f->app->SwipeToCollect;
        w = nullptr;
        f->closeScreen();
        f->backOffice.reset();
        f->commands.reset();
        f->recorder.settings = nullptr;  // the log must not read the settings that go
        f->app.reset();
        f->app = std::make_unique<Settings>(test::testConfig(f->home, f->server));
        f->recorder.settings = f->app.get();
        f->app->WebAddress = f->office.address();
        f->app->file.gpioLibrary = sim::SimGame::path();
        f->app->TicketSpeed = QStringLiteral("50");
        f->app->EachTicketWorth = 1;
        f->app->SwipeToCollect = swipeToCollect;  // from the configuration, as before
        f->commands = std::make_unique<SystemCommands>(*f->app);
        f->backOffice = std::make_unique<BackOffice>(*f->app);
        reopen();
    }
    // The window closes and a fresh one opens (closing the admin menu, the employee
    // menu's Play, an update).
    void restartWindow()
    {
        w = nullptr;
        f->closeScreen();
        reopen();
    }
    // Time passes until the game asks for nothing more and the payout has been made.
    void settle()
    {
        QTRY_VERIFY_WITH_TIMEOUT((f->clock.advance(500), f->game.ticketLine() == 0 && !w->UITask.isRunning()), 60000);
        QVERIFY(w->UITask.wait(60000));
        QCoreApplication::sendPostedEvents();
        f->clock.advance(20000);
    }
    void reopen()
    {
        w = f->open();
        connect(&w->UITask, &Task::Finished, this, [this] { ++finishedRuns; });
    }

    // Counts `tickets` and lets the payout find swipe-to-collect pending.
    void countToSwipeToCollect(int tickets)
    {
        f->app->SwipeToCollect = true;
        f->office.setReply(kBalanceDisable, kLiveCard);
        openQuiet();
        f->app->SwipedBarcode = Settings::NotBeenSwiped;  // a play in this mode forgets the card
        f->app->LiveCard = QStringLiteral("1");
        payAndCount(tickets);
        QCOMPARE(f->app->ETicketBarcode.get(), Settings::NotBeenSwiped);
        f->clock.advance(500);
        QCOMPARE(f->screen(), QStringLiteral("SwipeToCollect"));
        QVERIFY(w->BarcodeTextField->isEnabled());
        QVERIFY(f->app->PayingOutNow);
        QVERIFY(!w->CongratsTimer.isRunning());
        QVERIFY(records().isEmpty());
    }

private slots:
    void init()
    {
        f = std::make_unique<ScreenFixture>();
        f->app->EachTicketWorth = 1;
        finishedRuns = 0;
        shown.clear();
    }
    void cleanup()
    {
        if (w)
            w->UITask.wait(60000);
        w = nullptr;
        f.reset();
    }

    void threeTickets_countedWithinOnePoll_paidAsOneRecordAfterTheQuiet()
    {
        openQuiet();
        bindPlay(QStringLiteral("1234567"));  // the card that paid the play
        f->game.payTickets(3);
        f->clock.advance(499);
        QVERIFY(!w->UITask.isRunning() && !w->UITask.isFinished());
        QCOMPARE(f->game.notches(), baseNotches);
        f->clock.advance(1);
        QVERIFY(w->UITask.isRunning() || w->UITask.isFinished());
        waitCounted(0);

        QCOMPARE(f->game.notches() - baseNotches, 3);
        QCOMPARE(f->game.ticketsPaid(), 3);
        QCOMPARE(f->game.ticketLine(), 0);
        QCOMPARE(f->game.pinLevel(17), 0);
        QCOMPARE(shown, QStringList({"1", "2", "3"}));
        QCOMPARE(f->screen(), QStringLiteral("Congrats"));
        QCOMPARE(w->backdropName(), QStringLiteral("Congratulations_You_Won"));
        QCOMPARE(f->app->ETicketBarcode.get(), QStringLiteral("1234567"));
        QVERIFY(f->app->PayingOutNow);
        QCOMPARE(w->ETicketPayoutTimer.period(), 500);
        QVERIFY(w->CheckingForTicketsTimer.isRunning());

        f->clock.advance(499);
        QCOMPARE(led(), QStringLiteral("yellow.py"));
        QVERIFY(records().isEmpty());
        f->clock.advance(1);
        QCOMPARE(records(), QStringList{record("1234567", "3")});
        QCOMPARE(f->app->ETicketBalance.get(), QStringLiteral("0"));
        QVERIFY(!f->app->PayingOutNow);
        QVERIFY(!w->ETicketPayoutTimer.isRunning());
        QVERIFY(w->CheckingForTicketsTimer.isRunning());
        QCOMPARE(f->app->ETicketBarcode.get(), QStringLiteral("1234567"));
        f->clock.advance(20000);
        QCOMPARE(records().size(), 1);
        QCOMPARE(f->game.notches() - baseNotches, 3);
    }

    void ticketValue_data()
    {
        QTest::addColumn<int>("worth");
        QTest::addColumn<QString>("leftOver");
        QTest::addColumn<int>("tickets");
        QTest::addColumn<QStringList>("balances");
        QTest::newRow("each ticket worth 2") << 2 << "0" << 3 << QStringList{"2", "4", "6"};
        QTest::newRow("5 left over from an earlier payout") << 1 << "5" << 2 << QStringList{"6", "7"};
        // 3 tickets of worth 2 wait; one more makes 4 tickets, not 7.
        QTest::newRow("worth 2, counted on from a value left over") << 2 << "6" << 1 << QStringList{"8"};
    }
    void ticketValue()
    {
        QFETCH(int, worth);
        QFETCH(QString, leftOver);
        QFETCH(int, tickets);
        QFETCH(QStringList, balances);
        f->app->EachTicketWorth = worth;
        openQuiet();
        bindPlay(QStringLiteral("1234567"));
        f->app->ETicketBalance = leftOver;
        f->app->ETicketBarcode = QStringLiteral("1234567");  // tickets left over keep their card
        payAndCount(tickets);
        QCOMPARE(f->game.notches() - baseNotches, tickets);
        QCOMPARE(shown, balances);
        f->clock.advance(500);
        QCOMPARE(records(), QStringList{record("1234567", balances.last())});
        QCOMPARE(f->app->ETicketBalance.get(), QStringLiteral("0"));
    }

    void randomPayout_twoBurstsThreeSecondsApartPaidAsOneRecord()
    {
        f->app->RandomPayOut = true;
        openQuiet();
        bindPlay(QStringLiteral("1234567"));
        payAndCount(2);
        QCOMPARE(w->ETicketPayoutTimer.period(), 10000);
        f->clock.advance(2500);
        payAndCount(3);  // noticed 3 s after the first burst
        QCOMPARE(f->game.notches() - baseNotches, 5);
        QCOMPARE(shown, QStringList({"1", "2", "3", "4", "5"}));
        f->clock.advance(9999);
        QVERIFY(records().isEmpty());
        QVERIFY(f->app->PayingOutNow);
        f->clock.advance(1);
        QCOMPARE(records(), QStringList{record("1234567", "5")});
        QVERIFY(!f->app->PayingOutNow);
        f->clock.advance(20000);
        QCOMPARE(records().size(), 1);
    }

    void ticketsNotCredited_data()
    {
        QTest::addColumn<bool>("freePlay");
        QTest::addColumn<QString>("disableETicket");
        QTest::addColumn<QString>("picture");
        QTest::addColumn<QString>("screenAfter");
        QTest::newRow("free play") << true << "0" << "Congratulations_You_Won" << "FreePlay";
        QTest::newRow("e-tickets disabled") << false << "1" << "Tickets_Disabled" << "Main";
    }
    void ticketsNotCredited()
    {
        QFETCH(bool, freePlay);
        QFETCH(QString, disableETicket);
        QFETCH(QString, picture);
        QFETCH(QString, screenAfter);
        f->app->FreePlay = freePlay;
        openQuiet();
        // As the paying card's reply said.
        bindPlay(QStringLiteral("1234567"), disableETicket == QLatin1String("0"));
        payAndCount(2);
        QCOMPARE(shown, QStringList({"1", "2"}));
        QCOMPARE(w->backdropName(), picture);
        f->clock.advance(500);
        QCOMPARE(led(), QStringLiteral("orange.py"));
        QVERIFY(records().isEmpty());
        QCOMPARE(f->app->ETicketBalance.get(), QStringLiteral("0"));
        QVERIFY(!f->app->PayingOutNow);
        f->clock.advance(3500);
        QCOMPARE(f->screen() + (f->app->Showing_FreePlay ? "FreePlay" : ""), screenAfter);
        f->clock.advance(20000);
        QVERIFY(records().isEmpty());
    }

    void congratsShownPerTicketLeavesFourSecondsAfterTheLast_data()
    {
        QTest::addColumn<bool>("freePlay");
        QTest::addColumn<bool>("outOfOrder");
        QTest::addColumn<QString>("screenAfter");
        QTest::addColumn<QString>("ledAfter");
        QTest::newRow("to the main screen") << false << false << "Main" << "rainbow.py";
        QTest::newRow("to the free-play screen") << true << false << "FreePlay" << "orangesolid.py";
        QTest::newRow("to the out-of-order screen") << false << true << "OutOfOrder" << "redsolid.py";
    }
    void congratsShownPerTicketLeavesFourSecondsAfterTheLast()
    {
        QFETCH(bool, freePlay);
        QFETCH(bool, outOfOrder);
        QFETCH(QString, screenAfter);
        QFETCH(QString, ledAfter);
        f->app->FreePlay = freePlay;
        openQuiet();
        bindPlay(QStringLiteral("1234567"));
        payAndCount(4);
        // Every update found the Congrats screen up, each with the count so far.
        QCOMPARE(shown, QStringList({"1", "2", "3", "4"}));
        QCOMPARE(w->CongratsTimer.mode(), Timer::Mode::Single);
        f->app->OutOfOrder = outOfOrder;  // set while the screen shows
        f->clock.advance(3999);
        QCOMPARE(f->screen(), QStringLiteral("Congrats"));
        f->clock.advance(1);
        QVERIFY(!f->app->Showing_Congrats);
        QVERIFY(!w->CongratsTimer.isRunning());
        const QString now = f->screen().isEmpty() && f->app->Showing_FreePlay ? QStringLiteral("FreePlay") : f->screen();
        QCOMPARE(now, screenAfter);
        QCOMPARE(f->app->Showing_FreePlay, freePlay);
        f->clock.advance(1500);
        QCOMPARE(led(), ledAfter);
    }

    void swipeToCollect_theCollectSwipeBindsTheCardAndIsPaid50msLater_data()
    {
        QTest::addColumn<QString>("lastPlayLive");
        QTest::newRow("tickets wait for a card") << "1";
        QTest::newRow("last card not confirmed live") << "0";
    }
    void swipeToCollect_theCollectSwipeBindsTheCardAndIsPaid50msLater()
    {
        QFETCH(QString, lastPlayLive);
        f->app->SwipeToCollect = true;
        f->office.setReply(kBalanceDisable, kLiveCard);
        openQuiet();
        f->app->SwipedBarcode = Settings::NotBeenSwiped;
        f->app->LiveCard = lastPlayLive;
        payAndCount(3);
        f->clock.advance(500);
        QCOMPARE(f->screen(), QStringLiteral("SwipeToCollect"));
        QVERIFY(f->app->PayingOutNow);
        QVERIFY(!w->CongratsTimer.isRunning());
        f->clock.advance(60000);  // nothing times the collect screen out
        QCOMPARE(f->screen(), QStringLiteral("SwipeToCollect"));
        QVERIFY(records().isEmpty());

        f->swipe(QStringLiteral("7654321"));
        QCOMPARE(f->screen(), QStringLiteral("Main"));
        QCOMPARE(f->app->ETicketBarcode.get(), QStringLiteral("7654321"));
        f->clock.advance(49);
        QVERIFY(records().isEmpty());
        f->clock.advance(1);
        QCOMPARE(records(), QStringList{record("7654321", "3")});
        QCOMPARE(f->app->ETicketBalance.get(), QStringLiteral("0"));
        QCOMPARE(f->app->ETicketBarcode.get(), Settings::NotBeenSwiped);
        QCOMPARE(f->app->SwipedBarcode.get(), Settings::NotBeenSwiped);
        QVERIFY(!f->app->PayingOutNow);
    }

    // A collect swipe that cannot take the tickets leaves them held for one that can:
    // a card the back office does not let have them, or a look-up that failed.
    void collectThatCannotTakeThem_keepsTheTicketsForAValidCard_data()
    {
        QTest::addColumn<QString>("reply");  // "" with `fault`
        QTest::addColumn<QString>("fault");  // "refused": the back office is down; "late": answers after 6 s
        QTest::addColumn<QString>("screen");
        QTest::newRow("e-tickets disabled for the card")
            << "<balance>5.00</balance><disableeticket>1</disableeticket><livecard>1</livecard>" << "" << "";
        QTest::newRow("card not live")
            << "<balance>5.00</balance><disableeticket>0</disableeticket><livecard>0</livecard>" << ""
            << "PleaseWait";
        // What the reference back office answers for a card it does not know.
        QTest::newRow("card the back office does not know")
            << "<balance>0.00</balance><disableeticket>0</disableeticket><livecard>0</livecard>" << ""
            << "PleaseWait";
        QTest::newRow("look-up times out") << QString(kLiveCard) << "late" << "PleaseWait";
        QTest::newRow("back office refuses the connection") << "" << "refused" << "PleaseWait";
    }
    void collectThatCannotTakeThem_keepsTheTicketsForAValidCard()
    {
        QFETCH(QString, reply);
        QFETCH(QString, fault);
        QFETCH(QString, screen);
        countToSwipeToCollect(3);
        f->office.setReply(kBalanceDisable, reply);
        if (fault == QLatin1String("late"))
            f->office.setDelay(kBalanceDisable, 6000);
        if (fault == QLatin1String("refused"))
            f->office.stop();
        f->swipe(QStringLiteral("7654321"));
        if (screen.isEmpty())
            QVERIFY(f->app->Showing_CardNotValid);
        else
            QCOMPARE(f->screen(), screen);
        // Nothing was dropped: the tickets wait, held, and the reader still pays them out.
        QCOMPARE(f->app->ETicketBalance.get(), QStringLiteral("3"));
        QVERIFY(f->app->PayingOutNow);
        QCOMPARE(ticketRowsAt(movement::Counting), 1);
        f->clock.advance(1700);
        QCOMPARE(f->screen(), QStringLiteral("SwipeToCollect"));
        f->clock.advance(20000);
        QVERIFY(records().isEmpty());
        if (fault == QLatin1String("refused"))
            return;  // the office is gone for this test; the row above is what matters

        // A card that may have them collects them all, once.
        f->office.setDelay(kBalanceDisable, 0);
        f->office.setReply(kBalanceDisable, kLiveCard);
        f->swipe(QStringLiteral("1111111"));
        f->clock.advance(50);
        QCOMPARE(records(), QStringList{record("1111111", "3")});
        QVERIFY(!f->app->PayingOutNow);
        QCOMPARE(ticketRowsAt(movement::Counting), 0);
    }

    void ticketAdvance_sixUncountedNotches_data()
    {
        QTest::addColumn<bool>("outOfOrder");
        QTest::addColumn<QString>("ledAfter");
        QTest::newRow("in order: rainbow afterwards") << false << "rainbow.py";
        QTest::newRow("out of order: the effect stopped, no rainbow") << true << "";
    }
    void ticketAdvance_sixUncountedNotches()
    {
        QFETCH(bool, outOfOrder);
        QFETCH(QString, ledAfter);
        f->app->OutOfOrder = outOfOrder;
        w = f->open();
        connect(&w->UITask, &Task::Begin, this, [this] { shown << QStringLiteral("run"); });
        f->clock.advance(2999);
        QCOMPARE(f->game.notches(), 0);
        f->clock.advance(1);
        QCOMPARE(f->game.notches(), 6);
        QCOMPARE(f->game.ticketsPaid(), 0);
        QCOMPARE(led(), ledAfter);
        const auto writes = f->game.writesTo(17);
        QCOMPARE(int(writes.size()), 12);
        for (size_t i = 0; i < writes.size(); ++i)
            QCOMPARE(writes[i].value, i % 2 == 0 ? 1 : 0);
        QCoreApplication::sendPostedEvents();
        QVERIFY(shown.isEmpty());
        QCOMPARE(f->app->ETicketBalance.get(), QStringLiteral("0"));
        QVERIFY(!f->app->PayingOutNow);
    }

    void ticketAdvanceWhileCounting_givesNoNotchTheGameWouldTakeAsATicket()
    {
        openQuiet();
        bindPlay(QStringLiteral("1234567"));
        f->game.payTickets(6);
        f->clock.advance(500);
        QTRY_VERIFY_WITH_TIMEOUT(f->game.notches() - baseNotches >= 1, 60000);
        w->RecoveryTicketAdvance();
        QVERIFY(f->log().text().contains("RecoveryTicketAdvance: tickets are being counted; no advance"));
        waitCounted(0);
        QCOMPARE(f->game.notches() - baseNotches, 6);
        QCOMPARE(f->game.ticketsPaid(), 6);
        QCOMPARE(shown.last(), QStringLiteral("6"));
    }

    void requestAlreadyGone_noTicketButThePayoutAndThePollStillStart()
    {
        openQuiet();
        w->EmulateCountTickets();
        waitCounted(0);
        QVERIFY(shown.isEmpty());
        QCOMPARE(f->game.notches(), baseNotches);
        QVERIFY(w->ETicketPayoutTimer.isRunning());
        QCOMPARE(w->ETicketPayoutTimer.mode(), Timer::Mode::Single);
        QVERIFY(w->CheckingForTicketsTimer.isRunning());
        QCOMPARE(w->CheckingForTicketsTimer.mode(), Timer::Mode::Multiple);
    }

    // The store refuses writes as a count begins, so its row cannot be made: no notch
    // is given meanwhile and the notch line is left as it was (the game would take a
    // ticket nothing holds), also one left high by a reader that died mid-notch; once
    // the store works the game's tickets are counted and credited, each once.
    void storeDownAsTheCountBegins_noNotchUntilTheCountIsKept_data()
    {
        QTest::addColumn<bool>("lineLeftHigh");
        QTest::newRow("notch line low") << false;
        QTest::newRow("notch line left high mid-notch") << true;
    }
    void storeDownAsTheCountBegins_noNotchUntilTheCountIsKept()
    {
        QFETCH(bool, lineLeftHigh);
        // Shared with the outbox's sending thread, which may look after the test's end.
        const auto storeDown = std::make_shared<std::atomic<bool>>(false);
        f->backOffice.reset();
        f->backOffice = std::make_unique<BackOffice>(*f->app, OutboxTransport{}, [storeDown] { return storeDown->load(); });
        openQuiet();
        bindPlay(QStringLiteral("1234567"));
        if (lineLeftHigh)
            GPIO::DigitalWrite(GPIO::NotchPin, GPIO::High);
        *storeDown = true;
        payAndCount(3);
        QCOMPARE(f->game.notches(), baseNotches);
        QCOMPARE(f->game.ticketsPaid(), 0);
        QCOMPARE(f->game.ticketLine(), 1);
        QCOMPARE(f->game.pinLevel(17), lineLeftHigh ? 1 : 0);
        QVERIFY(records().isEmpty());

        *storeDown = false;
        settle();
        QCOMPARE(f->game.ticketsPaid(), 3);
        QCOMPARE(f->game.pinLevel(17), 0);
        QCOMPARE(creditedTo(QStringLiteral("1234567")), 3);
        QCOMPARE(creditedInAll(), 3);
    }

    // The store fails as the first notches are about to fall, so their count cannot be
    // kept: the notch is held high (the game has not taken that ticket) until a count
    // keeps it, and every ticket the game takes is credited once.
    void storeFailsAsANotchIsAboutToFall_theNotchIsHeldUntilItsCountIsKept()
    {
        // Shared with the outbox's sending thread, which may look after the test's end.
        const auto failures = std::make_shared<std::atomic<int>>(0);
        sim::SimGame* game = &f->game;
        f->backOffice.reset();
        f->backOffice = std::make_unique<BackOffice>(*f->app, OutboxTransport{}, [failures, game] {
            return game->pinLevel(17) == 1 && failures->fetch_sub(1) > 0;
        });
        openQuiet();
        bindPlay(QStringLiteral("1234567"));
        *failures = 2;
        payAndCount(3);
        QCOMPARE(f->game.ticketsPaid(), 0);
        QCOMPARE(f->game.pinLevel(17), 1);
        QVERIFY(records().isEmpty());

        settle();
        QCOMPARE(f->game.ticketsPaid(), 3);
        QCOMPARE(f->game.pinLevel(17), 0);
        QCOMPARE(creditedTo(QStringLiteral("1234567")), 3);
        QCOMPARE(creditedInAll(), 3);
    }

    // The store fails just after a notch fell, so the row still says that notch is on
    // its way down, and stays failing while the game asks for more; then the program
    // ends and starts again. No notch may rise meanwhile: the start brings a high line
    // down as the notch the row holds, and the game would have a ticket nothing counted.
    void storeFailsAfterANotchFell_noNotchRisesUntilTheRowSaysItIsDown()
    {
        // Shared with the outbox's sending thread, which may look after the test's end.
        const auto armed = std::make_shared<std::atomic<bool>>(false);
        sim::SimGame* game = &f->game;
        f->backOffice.reset();
        f->backOffice = std::make_unique<BackOffice>(*f->app, OutboxTransport{}, [armed, game] {
            return armed->load() && game->ticketsPaid() >= 1;
        });
        openQuiet();
        bindPlay(QStringLiteral("1234567"));
        *armed = true;
        payAndCount(3);
        QCOMPARE(f->game.ticketsPaid(), 1);
        QCOMPARE(f->game.ticketLine(), 1);
        // The game still asks: the next polls find the row unchanged and give nothing.
        for (int i = 0; i < 4; ++i) {
            const int runs = finishedRuns;
            f->clock.advance(500);
            if (w->UITask.isRunning() || finishedRuns > runs)
                waitCounted(runs);
            QCOMPARE(f->game.pinLevel(17), 0);
        }
        QCOMPARE(f->game.ticketsPaid(), 1);
        QVERIFY(records().isEmpty());

        restartProgram();  // the new program's store works
        settle();
        QCOMPARE(f->game.ticketsPaid(), 3);
        QCOMPARE(f->game.pinLevel(17), 0);
        QCOMPARE(creditedTo(QStringLiteral("1234567")), 3);
        QCOMPARE(creditedInAll(), 3);
    }

    // ---- the collect screen until the tickets are collected

    void collectPending_olderScreensEndOnTheCollectScreen_data()
    {
        QTest::addColumn<int>("older");
        QTest::newRow("PleaseWaitTimer") << 0;
        QTest::newRow("ThankYouTimer") << 1;
        QTest::newRow("CheckBalanceTimer") << 2;
        QTest::newRow("YouHaveTimer") << 3;
        QTest::newRow("AddMoreTimer") << 4;
        QTest::newRow("Show_Main") << 5;
    }
    void collectPending_olderScreensEndOnTheCollectScreen()
    {
        QFETCH(int, older);
        void (MainScreen::*const shows[])() = {&MainScreen::Show_PleaseWait, &MainScreen::Show_ThankYou,
                                                &MainScreen::Show_CheckBalance, &MainScreen::Show_YouHave,
                                                &MainScreen::Show_AddMore, &MainScreen::Show_Main};
        f->app->SwipeToCollect = true;
        f->office.setReply(kBalanceDisable, kLiveCard);
        openQuiet();
        f->app->LiveCard = QStringLiteral("1");
        payAndCount(3);
        // The winner's read in the last second of counting put up a screen whose timer
        // still runs when the payout asks for the collect swipe.
        if (older < 5)
            (w->*shows[older])();
        f->clock.advance(500);
        QCOMPARE(f->screen(), QStringLiteral("SwipeToCollect"));
        if (older == 5)
            w->Show_Main();
        f->clock.advance(9000);
        QCOMPARE(f->screen(), QStringLiteral("SwipeToCollect"));
        QVERIFY(w->BarcodeTextField->isEnabled());

        f->swipe(QStringLiteral("7654321"));
        f->clock.advance(50);
        QCOMPARE(records(), QStringList{record("7654321", "3")});
        QVERIFY(!f->app->PayingOutNow);
        // Collected: the main screen is the main screen again.
        w->Show_Main();
        QCOMPARE(f->screen(), QStringLiteral("Main"));
    }

    // ---- the card the tickets go to

    void ticketsGoToTheCardThatPaid_notToALaterRead_data()
    {
        QTest::addColumn<bool>("balanceCheck");
        QTest::newRow("a passer-by's card too low, e-tickets off for it") << false;
        QTest::newRow("a balance check") << true;
    }
    void ticketsGoToTheCardThatPaid_notToALaterRead()
    {
        QFETCH(bool, balanceCheck);
        openQuiet();
        f->office.setReply(kBalanceDisable, kLiveCard, QStringLiteral("bcode=1234567"));
        f->swipe(QStringLiteral("1234567"));
        QCOMPARE(f->screen(), QStringLiteral("ThankYou"));
        f->clock.advance(4000);
        QCOMPARE(f->screen(), QStringLiteral("Main"));

        if (balanceCheck) {
            w->Show_CheckBalance();
        } else {
            f->office.setReply(kBalanceDisable,
                               QStringLiteral("<balance>0.10</balance><disableeticket>1</disableeticket><livecard>1</livecard>"),
                               QStringLiteral("bcode=7777777"));
        }
        f->swipe(QStringLiteral("7777777"));
        QCOMPARE(f->screen(), balanceCheck ? QStringLiteral("YouHave") : QStringLiteral("AddMore"));
        QCOMPARE(f->app->SwipedBarcode.get(), QStringLiteral("7777777"));
        f->clock.advance(8000);

        payAndCount(3);
        f->clock.advance(500);
        QCOMPARE(records(), QStringList{record("1234567", "3")});
    }

    // The winner swipes the same card again while the game still pays: that look-up
    // fails, and decides nothing about the tickets of the game it paid for.
    void winnerSwipesAgainDuringTheCount_aFailedLookUpTakesNothing()
    {
        openQuiet();
        f->office.setReply(kBalanceDisable, kLiveCard);
        f->swipe(QStringLiteral("1234567"));
        QCOMPARE(f->screen(), QStringLiteral("ThankYou"));
        f->game.payTickets(20);
        f->clock.advance(500);
        QTRY_VERIFY_WITH_TIMEOUT(f->game.ticketsPaid() >= 1, 60000);
        f->office.setDelay(kBalanceDisable, 6000);  // the 3 s look-up times out
        f->swipe(QStringLiteral("1234567"));
        waitCounted(0);
        f->office.setDelay(kBalanceDisable, 0);
        f->clock.advance(500);
        QCOMPARE(f->game.ticketsPaid(), 20);
        QCOMPARE(creditedTo(QStringLiteral("1234567")), 20);
        QCOMPARE(creditedInAll(), 20);
    }

    // Whether the tickets may be credited is settled as the count begins: free play
    // switched on before the payout does not take a paid game's tickets.
    void freePlaySwitchedOnBeforeThePayout_thePaidGamesTicketsAreCredited()
    {
        openQuiet();
        bindPlay(QStringLiteral("1234567"));
        payAndCount(3);
        f->app->FreePlay = true;  // an employee, or the status loop, between count and payout
        f->clock.advance(500);
        QCOMPARE(records(), QStringList{record("1234567", "3")});
    }

    // The staff's ticket advance while the game asks and the poll has not noticed yet:
    // its notches would be paid tickets nobody counts.
    void staffTicketAdvanceWhileTheGameAsks_givesNoNotchAndEveryTicketIsCounted()
    {
        openQuiet();
        bindPlay(QStringLiteral("1234567"));
        f->game.payTickets(6);
        w->RecoveryTicketAdvance();  // what the employee menu's button gives a second later
        QCOMPARE(f->game.notches(), baseNotches);
        QVERIFY(f->log().text().contains("the game is asking for tickets; they are counted instead"));
        countWhatTheGameAsks();
        f->clock.advance(500);
        QCOMPARE(f->game.ticketsPaid(), 6);
        QCOMPARE(records(), QStringList{record("1234567", "6")});
    }

    // The game begins asking while a notch of the advance is high (the advance runs 3 s
    // after every start, so a game that pays often meets it): that notch's fall would be
    // a ticket paid that nothing counts. It is held high for the count instead.
    void gameBeginsAskingDuringAnAdvanceNotch_theNotchIsHeldAndItsTicketCounted()
    {
        openQuiet();
        bindPlay(QStringLiteral("1234567"));
        f->app->TicketSpeed = QStringLiteral("600");  // high for 540 ms
        f->game.queueTickets(1, 150);                 // the game asks 150 ms from now
        w->RecoveryTicketAdvance();
        QCOMPARE(f->game.notches(), baseNotches);
        QCOMPARE(f->game.ticketsPaid(), 0);
        QCOMPARE(f->game.pinLevel(17), 1);
        QVERIFY(f->log().text().contains("the game began asking during a notch; it is held for the count"));

        f->app->TicketSpeed = QStringLiteral("50");
        countWhatTheGameAsks();
        f->clock.advance(500);
        QCOMPARE(f->game.ticketsPaid(), 1);
        QCOMPARE(records(), QStringList{record("1234567", "1")});
    }

    // The back office will not take the credit (a cap on e-tickets): the tickets are not
    // lost without a word; the row and its record are kept for staff.
    void creditRefusedByTheBackOffice_keptAndListedForStaff()
    {
        f->office.setReply(QStringLiteral("qel_eticketwin.php"), QStringLiteral("<status>0</status>"));
        openQuiet();
        bindPlay(QStringLiteral("1234567"));
        payAndCount(3);
        f->clock.advance(500);
        QCOMPARE(records(), QStringList{record("1234567", "3")});
        QCOMPARE(f->backOffice->outbox().status().refused, 1);
        const QList<Movement> refused = f->backOffice->outbox().journalRead([](sqlite3* db) {
            return journal::rows(db, QStringLiteral("kind=? AND answer=?"), {movement::Tickets, movement::Refused});
        });
        QCOMPARE(refused.size(), 1);
        QCOMPARE(refused.first().count, 3);
        QVERIFY(refused.first().needsStaff());
        // Refused for good: not sent again.
        f->clock.advance(60000);
        QCOMPARE(records().size(), 1);
    }

    void gameStartedWithoutACard_theWinnerSwipesToCollect()
    {
        openQuiet();  // no play paid with a card since the reader started
        payAndCount(3);
        f->clock.advance(500);
        QVERIFY(records().isEmpty());
        QCOMPARE(f->screen(), QStringLiteral("SwipeToCollect"));
        QVERIFY(f->app->PayingOutNow);
        f->clock.advance(20000);
        QCOMPARE(f->screen(), QStringLiteral("SwipeToCollect"));

        f->office.setReply(kBalanceDisable, kLiveCard);
        f->swipe(QStringLiteral("7654321"));
        f->clock.advance(50);
        QCOMPARE(records(), QStringList{record("7654321", "3")});
        QVERIFY(!f->app->PayingOutNow);
        QCOMPARE(f->screen(), QStringLiteral("Main"));
    }

    // ---- the opening's ticket advance

    void openingWhileTheGameAsks_noAdvanceAndEveryTicketCounted()
    {
        w = f->open();
        connect(&w->UITask, &Task::Finished, this, [this] { ++finishedRuns; });
        bindPlay(QStringLiteral("1234567"));
        f->clock.advance(2999);
        // The game asks between the last poll and the advance; both fall due now.
        f->game.payTickets(3);
        f->clock.advance(1);
        waitCounted(0);
        QVERIFY(f->log().text().contains("the game is asking for tickets"));
        QCOMPARE(f->game.notches(), 3);
        QCOMPARE(f->game.ticketsPaid(), 3);
        f->clock.advance(500);
        QCOMPARE(records(), QStringList{record("1234567", "3")});
    }

    // ---- the two guards against paying a balance twice

    void countStarting_stopsThePayoutBeforeTheTaskRuns()
    {
        f->app->RandomPayOut = true;  // the payout 10 s after a count
        openQuiet();
        bindPlay(QStringLiteral("1234567"));
        payAndCount(5);
        f->clock.advance(9000);
        f->game.payTickets(2);
        {
            // The count waits at its first step, so none of its own timer changes is
            // queued before the main loop's next turn.
            const auto lock = f->app->sharedLock();
            f->clock.advance(500);
            QVERIFY(w->UITask.isRunning());
        }
        QVERIFY(w->UITask.wait(60000));
        // The first payout's time passes before the count's changes reach the main thread.
        f->clock.advance(600);
        QCoreApplication::sendPostedEvents();
        f->clock.advance(10000);
        QCOMPARE(records(), QStringList{record("1234567", "7")});
        QVERIFY(!f->app->PayingOutNow);
    }

    void collectSwipeWhileANewBurstIsCounted_paidOnceWithTheWholeCount()
    {
        countToSwipeToCollect(3);
        f->game.payTickets(20);
        {
            const auto lock = f->app->sharedLock();  // the count waits at its first step
            f->clock.advance(500);
            QVERIFY(w->UITask.isRunning());
            f->swipe(QStringLiteral("7654321"));  // the collect screen is still up
            QCOMPARE(f->app->ETicketBarcode.get(), QStringLiteral("7654321"));
            f->clock.advance(50);  // the collect's payout falls due while the count runs
        }
        waitCounted(1);
        QVERIFY(records().isEmpty());
        f->clock.advance(500);
        QCOMPARE(records(), QStringList{record("7654321", "23")});
        QVERIFY(!f->app->PayingOutNow);
    }

    void collectSwipeAfterTheCountEnded_beforeItsLastUpdateLanded_paidOnce()
    {
        countToSwipeToCollect(3);
        f->game.payTickets(2);
        f->clock.advance(500);  // the poll starts the count
        QVERIFY(w->UITask.isRunning());
        // The count is over on its thread; its last updates have not reached the main
        // loop when the winner swipes and the collect's payout falls due.
        QVERIFY(w->UITask.wait(60000));
        QCOMPARE(f->game.ticketsPaid(), 5);
        QCOMPARE(f->screen(), QStringLiteral("SwipeToCollect"));
        f->swipe(QStringLiteral("7654321"));
        QVERIFY(w->ticketCounter().ETicketPayoutTimer.isRunning());
        // On the wall clock the payout's timer can fire before the loop delivers them.
        emit w->ticketCounter().ETicketPayoutTimer.action();
        QCoreApplication::sendPostedEvents();
        f->clock.advance(20000);
        QCOMPARE(records(), QStringList{record("7654321", "5")});
        QVERIFY(!f->app->PayingOutNow);
    }

    // ---- restarts: the tickets counted are kept and paid once

    void restart_theHeldTicketsArePaidOnce_data()
    {
        QTest::addColumn<QString>("when");
        QTest::addColumn<bool>("program");
        for (const char* when : {"while counting", "while the payout waits", "while the collect swipe waits"}) {
            QTest::addRow("window, %s", when) << QString::fromLatin1(when) << false;
            QTest::addRow("program, %s", when) << QString::fromLatin1(when) << true;
        }
    }
    void restart_theHeldTicketsArePaidOnce()
    {
        QFETCH(QString, when);
        QFETCH(bool, program);
        const bool collect = when.contains(QLatin1String("collect"));
        if (collect) {
            countToSwipeToCollect(3);
        } else {
            openQuiet();
            bindPlay(QStringLiteral("1234567"));
            if (when == QLatin1String("while counting")) {
                f->game.payTickets(30);
                f->clock.advance(500);
                QTRY_VERIFY_WITH_TIMEOUT(f->game.ticketsPaid() >= 3, 60000);
            } else {
                payAndCount(3);
            }
        }
        program ? restartProgram() : restartWindow();

        // Whatever the game still asks for is counted on; all of it is paid out.
        settle();
        if (collect) {
            QCOMPARE(f->screen(), QStringLiteral("SwipeToCollect"));
            QVERIFY(f->app->PayingOutNow);
            f->office.setReply(kBalanceDisable, kLiveCard);
            f->swipe(QStringLiteral("7654321"));
            f->clock.advance(50);
        }
        const QString card = collect ? QStringLiteral("7654321") : QStringLiteral("1234567");
        QCOMPARE(creditedTo(card), f->game.ticketsPaid());
        QCOMPARE(creditedInAll(), f->game.ticketsPaid());
        QVERIFY(!f->app->PayingOutNow);
        // Nothing is left held for a later start.
        QCOMPARE(ticketRowsAt(movement::Counting), 0);
        restartWindow();
        f->clock.advance(5000);
        QVERIFY(records().isEmpty());  // nothing is paid a second time
    }

    // What a kill or a power cut can leave behind, found by the next start: the journal's
    // row of the count, or the file an older reader kept its tickets in.
    void startAfterACrash_data()
    {
        QTest::addColumn<int>("held");       // tickets kept
        QTest::addColumn<int>("paid");       // tickets the game has had when the reader stopped
        QTest::addColumn<bool>("lineHigh");  // the notch line left high
        QTest::addColumn<bool>("notchFalling");
        QTest::addColumn<QString>("kept");   // "row", "handed" (row with its record), "file", "file handed"
        QTest::addColumn<int>("credited");   // e-tickets recorded in all after the start
        QTest::newRow("a notch saved, its line still high") << 4 << 3 << true << true << "row" << 4;
        QTest::newRow("a notch raised, not yet saved") << 3 << 3 << true << false << "row" << 4;
        QTest::newRow("a notch saved and down") << 4 << 4 << false << true << "row" << 4;
        // Recorded before the start (the requests seen are those after it).
        QTest::newRow("the credit handed with its record") << 4 << 4 << false << false << "handed" << 0;
        QTest::newRow("an older reader's file") << 4 << 4 << false << false << "file" << 4;
        QTest::newRow("an older reader's file, its credit handed") << 4 << 4 << false << false << "file handed" << 0;
    }
    void startAfterACrash()
    {
        QFETCH(int, held);
        QFETCH(int, paid);
        QFETCH(bool, lineHigh);
        QFETCH(bool, notchFalling);
        QFETCH(QString, kept);
        QFETCH(int, credited);
        // The game asked for four tickets and has seen `paid` notches fall.
        GPIO::UseLibrary(sim::SimGame::path());
        f->game.payTickets(4);
        for (int i = 0; i < paid; ++i) {
            GPIO::DigitalWrite(GPIO::NotchPin, 1);
            GPIO::DigitalWrite(GPIO::NotchPin, 0);
        }
        if (lineHigh)
            GPIO::DigitalWrite(GPIO::NotchPin, 1);
        QCOMPARE(f->game.ticketsPaid(), paid);

        Outbox& outbox = f->backOffice->outbox();
        const QString value = QString::number(held);
        if (kept == QLatin1String("row") || kept == QLatin1String("handed")) {
            qint64 row = 0;
            QVERIFY(outbox.journalWrite([&](sqlite3* db) {
                Movement m;
                m.kind = movement::Tickets;
                m.card = QStringLiteral("1234567");
                m.step = movement::Counting;
                row = journal::insert(db, m);
                // The play that bound them, as its charge left it.
                return row != 0 && journal::setTicketCount(db, row, held, value, notchFalling) &&
                       journal::setBinding(db, {QStringLiteral("1234567"), true});
            }));
            if (kept == QLatin1String("handed"))
                QVERIFY(f->backOffice->AddETicket(row, QStringLiteral("1234567"), value).movement == row);
        } else {
            qint64 mark = -1;
            if (kept == QLatin1String("file handed")) {
                mark = 0;
                f->backOffice->AddETicket(0, QStringLiteral("1234567"), value);
            }
            QFile file(f->app->file.pellindrowDir() + QStringLiteral("/held-tickets"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("pellindrow-held-tickets 1\nplaycard=1234567\nplaydisableeticket=0\ncard=1234567\netickets=" +
                       value.toLatin1() + "\nnotchfalling=0\nhandovermark=" + QByteArray::number(mark) + "\nend\n");
        }
        f->office.clearRequests();

        reopen();
        settle();
        QCOMPARE(f->game.ticketsPaid(), 4);
        QCOMPARE(f->game.pinLevel(17), 0);
        QCOMPARE(creditedTo(QStringLiteral("1234567")), credited);
        QCOMPARE(creditedInAll(), credited);
        QVERIFY(!f->app->PayingOutNow);
        QVERIFY(!QFile::exists(f->app->file.pellindrowDir() + QStringLiteral("/held-tickets")));
    }

    // Two counts left open (an earlier cut left the first), the newer one's last notch
    // saved with its line still high: the start brings the line down at once, so the
    // game has that ticket before a new count can raise the line again. One count is
    // paid out a start, the older first.
    void startAfterACrash_twoOpenCounts_theNewerOnesHighNotchFallsAtOnce()
    {
        GPIO::UseLibrary(sim::SimGame::path());
        f->game.payTickets(4);
        for (int i = 0; i < 3; ++i) {
            GPIO::DigitalWrite(GPIO::NotchPin, 1);
            GPIO::DigitalWrite(GPIO::NotchPin, 0);
        }
        GPIO::DigitalWrite(GPIO::NotchPin, 1);
        const QString card = QStringLiteral("1234567");
        QVERIFY(f->backOffice->outbox().journalWrite([&](sqlite3* db) {
            auto open = [&](int count, bool notchFalling) {
                Movement m;
                m.kind = movement::Tickets;
                m.card = card;
                m.step = movement::Counting;
                const qint64 row = journal::insert(db, m);
                return row != 0 && journal::setTicketCount(db, row, count, QString::number(count), notchFalling);
            };
            return open(2, false) && open(4, true) && journal::setBinding(db, {card, true});
        }));
        f->office.clearRequests();

        reopen();
        QCOMPARE(f->game.pinLevel(17), 0);
        QCOMPARE(f->game.ticketsPaid(), 4);
        settle();
        QCOMPARE(creditedTo(card), 2);
        QCOMPARE(creditedInAll(), 2);
        f->office.clearRequests();
        restartWindow();
        settle();
        QCOMPARE(f->game.ticketsPaid(), 4);
        QCOMPARE(f->game.pinLevel(17), 0);
        QCOMPARE(creditedTo(card), 4);
        QCOMPARE(creditedInAll(), 4);
    }

    void windowClosedWhileCounting_theCountEndsWithinANotchAndKeepsWhatWasPaid()
    {
        openQuiet();
        bindPlay(QStringLiteral("1234567"));
        f->game.payTickets(1000);
        f->clock.advance(500);
        QTRY_VERIFY_WITH_TIMEOUT(f->game.notches() - baseNotches >= 2, 60000);
        // What the window's closing runs.
        w->Close();
        QVERIFY(!w->UITask.isRunning());
        const int paid = f->game.ticketsPaid();
        QVERIFY(paid < 1000);
        QCoreApplication::processEvents();
        QCOMPARE(f->app->ETicketBalance.get(), QString::number(paid));
        w = nullptr;
        f->closeScreen();
        QCOMPARE(f->game.ticketsPaid(), paid);
    }
    // Once a minute the open window hands the free heap back, but not while pulses are
    // being timed: that locks every malloc arena, and the coin line's pulse thread and
    // the counting task must not wait on it between two edges.
    void freeHeap_handedBackEveryMinute_butNotWhilePulsesRun_data()
    {
        QTest::addColumn<QString>("busy");
        QTest::newRow("nothing runs") << "";
        QTest::newRow("a coin-up is being pulsed") << "coin-up";
        QTest::newRow("tickets are being counted") << "count";
    }
    void freeHeap_handedBackEveryMinute_butNotWhilePulsesRun()
    {
        QFETCH(QString, busy);
        openQuiet();
        const int runs = finishedRuns;
        int handedBack = 0;
        w->releaseHeap = [&handedBack] { ++handedBack; };

        // A coin-up held on the pulse thread between its edges until the test lets it go.
        std::promise<void> letGo;
        std::shared_future<void> gate = letGo.get_future().share();
        if (busy == QLatin1String("coin-up")) {
            PulseTrain train = GameLines::CoinUpTrain(*f->app);
            train.count = 1;
            train.beforeIdle = [gate] {
                gate.wait();
                return true;
            };
            PulseEngine::instance().submit(train);
        } else if (busy == QLatin1String("count")) {
            f->game.payTickets(40);
            QTRY_VERIFY_WITH_TIMEOUT((f->clock.advance(500), w->UITask.isRunning()), 10000);
        }
        f->clock.advance(MainScreen::kHeapTrimPeriodMs);
        QCOMPARE(handedBack, busy.isEmpty() ? 1 : 0);

        // Once they are over, the next minute hands it back.
        if (busy == QLatin1String("coin-up")) {
            letGo.set_value();
            QVERIFY(PulseEngine::instance().waitIdle(60000));
        } else if (busy == QLatin1String("count")) {
            waitCounted(runs);
            QCOMPARE(f->game.ticketsPaid(), 40);
        }
        const int before = handedBack;
        f->clock.advance(MainScreen::kHeapTrimPeriodMs);
        QCOMPARE(handedBack, before + 1);

        // A closed window hands nothing back.
        w->Close();
        f->clock.advance(2 * MainScreen::kHeapTrimPeriodMs);
        QCOMPARE(handedBack, before + 1);
    }
};

PELLINDROW_CORE_QTEST_MAIN(TicketPayoutTest)
#include "TicketPayoutTest.moc"
