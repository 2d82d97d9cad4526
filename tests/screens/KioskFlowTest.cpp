// A kiosk reader (game class "5") end to end without the window: the points a player
// wins on the simulated machine are counted, wait for a collecting swipe, and are
// moved to that card once, through the kiosk link, the card flow and the payout.

#include "tests/screens/ScreenFixture.h"

#include "kiosk/KioskSession.h"
#include "simulators/kiosk/MachineLine.h"

#include <functional>
#include <memory>

using namespace pellindrow;
using pellindrow::sim::KioskMachine;
using pellindrow::sim::MachineLine;
using pellindrow::test::ScreenFixture;
using pellindrow::test::TestScreen;

namespace {

const QString kBalanceDisable = QStringLiteral("qel_getbalanceanddisableeticket.php");
const QString kConfirmed = QStringLiteral("qel_eticketwin_confirmed.php");

}  // namespace

class KioskFlowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ScreenFixture> f;
    std::unique_ptr<KioskMachine> machine;

    // Lets the link's thread, the counting task and the main thread finish what is due.
    void settle()
    {
        for (int i = 0; i < 200; ++i) {
            if (KioskSession* k = f->window->kiosk())
                k->waitIdle();
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            const qint64 due = f->clock.nextDue();
            if (due < 0 || due > f->clock.nowMs())
                return;
            f->clock.advance(0);
        }
    }
    // Moves time on in 50 ms steps, settling after each.
    void run(qint64 ms)
    {
        runUntil([] { return false; }, ms);
    }
    // The same until `done` holds; false when `ms` passed first. The counting task and
    // the kiosk link run on their own threads, so how far time gets before a step is
    // done varies from run to run.
    bool runUntil(const std::function<bool()>& done, qint64 ms)
    {
        settle();
        const qint64 until = f->clock.nowMs() + ms;
        while (!done()) {
            if (f->clock.nowMs() >= until)
                return false;
            f->clock.advance(50);
            settle();
        }
        return true;
    }
    int confirmedRecords(const QString& card, const QString& points) const
    {
        return f->office.requests().count(ScreenFixture::target(
            QStringLiteral("qel_eticketwin_confirmed.php?bcode=%1&device_id=11&etickets=%2").arg(card, points)));
    }

    // The window's opening, with the machine behind the kiosk's serial device.
    TestScreen* open()
    {
        return f->open([this](const QString&) { return std::make_unique<MachineLine>(*machine); });
    }

private slots:
    void init()
    {
        machine = std::make_unique<KioskMachine>();
        f = std::make_unique<ScreenFixture>();
        f->app->GameClass = QStringLiteral("5");
        f->app->SwipeToCollect = true;
        f->app->EachTicketWorth = 1;
        f->office.setReply(kBalanceDisable, QStringLiteral("<balance>5.00</balance><disableeticket>0</disableeticket>"
                                                           "<livecard>1</livecard>"));
        f->office.setReply(kConfirmed, QStringLiteral("<status>1</status>"));
    }
    void cleanup()
    {
        f.reset();
        machine.reset();
    }

    void pointsWon_waitForACollectSwipe_thenReachThatCardOnce()
    {
        TestScreen* w = open();
        QVERIFY(w->kiosk() != nullptr);
        run(4000);  // enabled, and the points poll is on
        QVERIFY(machine->counters().enables > 0);

        machine->win(12);
        // Polled, counted while growing, then the payout asks for a card.
        QVERIFY(runUntil([&] { return f->screen() == QLatin1String("SwipeToCollect"); }, 60000));
        QCOMPARE(f->app->ETicketBalance.get(), QStringLiteral("12"));
        QCOMPARE(confirmedRecords(QStringLiteral("7654321"), QStringLiteral("12")), 0);

        f->swipe(QStringLiteral("7654321"));
        QCOMPARE(f->screen(), QStringLiteral("PleaseWait"));
        // The settle, then status, disable, record, transfer, clear.
        QVERIFY(runUntil([&] { return machine->counters().clearsDone == 1 && !f->app->PayingOutNow.get(); }, 30000));
        QCOMPARE(confirmedRecords(QStringLiteral("7654321"), QStringLiteral("12")), 1);
        QCOMPARE(machine->points(), 0);
        QCOMPARE(machine->counters().clearsDone, 1);
        QCOMPARE(f->app->PayingOutNow.get(), false);

        // The machine shows no points any more: nothing is offered or recorded again.
        run(20000);
        QCOMPARE(f->office.requests().filter(kConfirmed).size(), 1);
        QCOMPARE(f->app->ETicketBalance.get(), QStringLiteral("0"));
    }

    void plainGame_startsNoKioskLink()
    {
        f->app->GameClass = QStringLiteral("1");
        TestScreen* w = open();
        run(3000);
        QCOMPARE(w->kiosk(), nullptr);
        QCOMPARE(machine->counters().requests, 0);
    }
};

PELLINDROW_CORE_QTEST_MAIN(KioskFlowTest)
#include "KioskFlowTest.moc"
