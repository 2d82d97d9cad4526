// The play's charge as the card flow sees it: a charge the back office refuses gets no
// coin-up, charges to the card still on their way come off its balance before the
// price is checked, a coin-up is given only for a charge the back office confirmed (or
// within the offline allowance), and a coin-up paid for is given even after a kill.

#include "backoffice/RecordStore.h"
#include "screens/CoinUps.h"
#include "tests/screens/ScreenFixture.h"

#include <memory>

using namespace pellindrow;
using pellindrow::test::ScreenFixture;

namespace {
const QString kBalanceDisable = QStringLiteral("qel_getbalanceanddisableeticket.php");
const QString kBalance = QStringLiteral("qel_getbalance.php");
const QString kAddTrans = QStringLiteral("qel_addtrans.php");
const QString kCard = QStringLiteral("1234567");
}  // namespace

class PlayRecordTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ScreenFixture> f;

    // The reader's program ends without a word (a kill, a power cut: nothing runs after
    // its last commit) and starts again on the same home folder.
    void killAndRestart()
    {
        f->closeScreen();
        f->backOffice.reset();  // its deferred coin-ups die with it, as with the process
        f->backOffice = std::make_unique<BackOffice>(*f->app);
        f->open();
    }
    // The store again, with `allowance` of offline play per card.
    void reopenStore(const QString& allowance)
    {
        f->closeScreen();
        f->backOffice.reset();
        f->app->file.outboxOfflineAllowance = allowance;
        f->backOffice = std::make_unique<BackOffice>(*f->app);
    }
    // A card with 5.00 plays and the back office confirms the charge.
    void playPaidFor()
    {
        f->office.setReply(kBalanceDisable, QStringLiteral("<balance>5.00</balance><disableeticket>0</disableeticket>"
                                                           "<livecard>1</livecard>"));
        f->office.setReply(kAddTrans, QStringLiteral("<status>1</status>"));
        f->open();
        f->swipe(kCard);
    }
    QList<Movement> plays() const
    {
        return f->backOffice->outbox().journalRead(
            [](sqlite3* db) { return journal::rows(db, QStringLiteral("kind=?"), {movement::Play}); });
    }

private slots:
    void init()
    {
        f = std::make_unique<ScreenFixture>();
        f->app->CoinPulse = QStringLiteral("2");
        f->app->Price1_1 = QStringLiteral("1.00");
        f->office.setReply(kBalance, QStringLiteral("<balance>4.00</balance>"));
    }
    void cleanup() { f.reset(); }

    void playReply_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("screen");
        QTest::addColumn<int>("coinPulses");
        QTest::newRow("refused: status 0") << "<status>0</status>" << "AddMore" << 0;
        QTest::newRow("accepted: status 1") << "<status>1</status>" << "ThankYou" << 2;
        QTest::newRow("no status tag: as before") << "" << "ThankYou" << 2;
        QTest::newRow("empty status: as before") << "<status></status>" << "ThankYou" << 2;
    }
    void playReply()
    {
        QFETCH(QString, reply);
        QFETCH(QString, screen);
        QFETCH(int, coinPulses);
        f->office.setReply(kBalanceDisable, QStringLiteral("<balance>5.00</balance><disableeticket>0</disableeticket>"
                                                           "<livecard>1</livecard>"));
        f->office.setReply(kAddTrans, reply);
        f->open();
        f->swipe(kCard);
        QCOMPARE(f->screen(), screen);
        QVERIFY(f->office.requests().contains(
            ScreenFixture::target("qel_addtrans.php?bcode=1234567&device_id=11&points=1.00&quantity=1")));
        QCOMPARE(f->coinPulsesAfter(1000), coinPulses);
    }

    // A play's answer from a back office that applies ids once is committed without a
    // sync of its own (the customer waits for one sync, the charge's); every commit
    // after it, the coin-up's "given" and the next play's charge, must be synced again.
    void playAnswer_laterCommitsStaySynced_data()
    {
        QTest::addColumn<bool>("appliesIdsOnce");
        QTest::newRow("back office applies ids once") << true;
        QTest::newRow("back office does not say so") << false;
    }
    void playAnswer_laterCommitsStaySynced()
    {
        QFETCH(bool, appliesIdsOnce);
        f->office.setIdempotent(appliesIdsOnce);
        playPaidFor();
        QCOMPARE(f->screen(), QStringLiteral("ThankYou"));
        const auto syncLevel = [this] {
            return f->backOffice->outbox().journalRead([](sqlite3* db) {
                Statement s(db, "PRAGMA synchronous");
                return s.step() == SQLITE_ROW ? s.int64(0) : qint64(-1);
            });
        };
        QCOMPARE(syncLevel(), qint64(2));  // FULL
        QCOMPARE(f->coinPulsesAfter(1000), 2);
        QCOMPARE(plays().size(), 1);
        QCOMPARE(plays().first().step, movement::CoinGiven);
        QCOMPARE(syncLevel(), qint64(2));
    }

    void chargeOnItsWay_data()
    {
        QTest::addColumn<QString>("waitingCharge");  // empty: none
        QTest::addColumn<QString>("screen");
        QTest::addColumn<int>("coinPulses");
        QTest::newRow("nothing on its way: 1.50 covers 1.00") << "" << "ThankYou" << 2;
        QTest::newRow("1.00 on its way: 0.50 left, not enough") << "1.00" << "AddMore" << 0;
        QTest::newRow("0.50 on its way: 1.00 left, enough") << "0.50" << "ThankYou" << 2;
    }
    void chargeOnItsWay()
    {
        QFETCH(QString, waitingCharge);
        QFETCH(QString, screen);
        QFETCH(int, coinPulses);
        f->office.setReply(kBalanceDisable, QStringLiteral("<balance>1.50</balance><disableeticket>0</disableeticket>"
                                                           "<livecard>1</livecard>"));
        if (!waitingCharge.isEmpty()) {
            // An earlier play of this card that has not reached the back office: port 1
            // on loopback refuses, so the record waits.
            Outbox::Details details;
            details.card = kCard;
            details.charge = waitingCharge.toDouble();
            f->backOffice->outbox().submit(
                QStringLiteral("AddTrans"),
                QStringLiteral("http://127.0.0.1:1/QEL/qel_addtrans.php?bcode=1234567&device_id=11&points=") +
                    waitingCharge + QStringLiteral("&quantity=1"),
                30, details);
            QCOMPARE(f->backOffice->outbox().status().waiting, 1);
        }
        f->open();
        f->swipe(kCard);
        QCOMPARE(f->screen(), screen);
        if (screen == QLatin1String("AddMore")) {
            QCOMPARE(f->app->CardBalance, QStringLiteral("0.50"));
            QVERIFY(f->office.requests().filter(kAddTrans).isEmpty());
        }
        QCOMPARE(f->coinPulsesAfter(1000), coinPulses);
    }

    // A charge the back office has not confirmed: no coin-up on the reader's own word
    // beyond the operator's offline allowance; later answers settle it either way.
    void chargeNotConfirmed_data()
    {
        QTest::addColumn<QString>("allowance");
        QTest::addColumn<QString>("later");         // what the back office says when the record goes again
        QTest::addColumn<QString>("screen");
        QTest::addColumn<int>("coinPulsesNow");
        QTest::addColumn<int>("coinPulsesInAll");
        QTest::addColumn<bool>("listedForStaff");
        QTest::newRow("no allowance, then confirmed: the coin-up comes then")
            << "0.00" << "<status>1</status>" << "NotConnected" << 0 << 2 << false;
        QTest::newRow("no allowance, then refused: never a coin-up")
            << "0.00" << "<status>0</status>" << "NotConnected" << 0 << 0 << false;
        QTest::newRow("within the allowance, then confirmed")
            << "2.00" << "<status>1</status>" << "ThankYou" << 2 << 2 << false;
        QTest::newRow("within the allowance, then refused: listed for staff")
            << "2.00" << "<status>0</status>" << "ThankYou" << 2 << 2 << true;
        QTest::newRow("beyond the allowance") << "0.50" << "<status>1</status>" << "NotConnected" << 0 << 2 << false;
    }
    void chargeNotConfirmed()
    {
        QFETCH(QString, allowance);
        QFETCH(QString, later);
        QFETCH(QString, screen);
        QFETCH(int, coinPulsesNow);
        QFETCH(int, coinPulsesInAll);
        QFETCH(bool, listedForStaff);
        reopenStore(allowance);
        f->office.setReply(kBalanceDisable, QStringLiteral("<balance>5.00</balance><disableeticket>0</disableeticket>"
                                                           "<livecard>1</livecard>"));
        // The back office cannot record now: nothing recorded, try again.
        f->office.setStatus(kAddTrans, 503);
        f->open();
        f->swipe(kCard);
        QCOMPARE(f->screen() + (f->app->Showing_NotConnected ? QStringLiteral("NotConnected") : QString()), screen);
        QCOMPARE(f->coinPulsesAfter(1000), coinPulsesNow);

        // It goes again, under its id, and is answered.
        f->office.setStatus(kAddTrans, 200);
        f->office.setReply(kAddTrans, later);
        QVERIFY(QTest::qWaitFor([&] {
            f->clock.advance(200);
            return f->office.requests().filter(kAddTrans).size() >= 2 && f->backOffice->outbox().status().waiting == 0;
        }, 20000));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(f->coinPulsesAfter(1000), coinPulsesInAll);
        const QList<Movement> rows = plays();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().answer, later.contains("1") ? movement::Confirmed : movement::Refused);
        QCOMPARE(rows.first().needsStaff(), listedForStaff);
        // Charged means given: no coin-up is owed once the train is over.
        QCOMPARE(rows.first().step == movement::CoinGiven, coinPulsesInAll > 0);
    }

    // Killed after the charge and before its coin-up: the next start gives it, once.
    void paidPlayKilledBeforeItsCoinUp_givenAtTheNextStartOnce()
    {
        playPaidFor();
        QCOMPARE(f->screen(), QStringLiteral("ThankYou"));
        QCOMPARE(plays().first().step, movement::CoinOwed);
        killAndRestart();  // 750 ms had not passed: no pulse yet
        QCOMPARE(f->game.coinPulses(), 0);
        QCOMPARE(f->coinPulsesAfter(1000), 2);
        QCOMPARE(plays().first().step, movement::CoinGiven);
        QVERIFY(f->log().text().contains(QStringLiteral("coin-up owed for play")));
        killAndRestart();
        QCOMPARE(f->coinPulsesAfter(1000), 2);  // given once
    }

    // A stop comes while the store will not take a coin-up's "given", just after its
    // train: the process must not end with it only in memory, or the next start gives it
    // again. The stop keeps trying for a bounded time; a store that stays broken leaves
    // it owed (given again whole: never too few).
    void paidPlayStoppedWhileItsGivenCannotBeWritten_data()
    {
        QTest::addColumn<int>("failuresAtTheStop");  // writes that fail once the stop has begun; -1 all
        QTest::addColumn<int>("pulsesAfterTheNextStart");
        QTest::newRow("store back during the stop: written, not given again") << 3 << 2;
        QTest::newRow("store broken for good: given again at the next start") << -1 << 4;
    }
    void paidPlayStoppedWhileItsGivenCannotBeWritten()
    {
        QFETCH(int, failuresAtTheStop);
        QFETCH(int, pulsesAfterTheNextStart);
        // Shared with the outbox's sending thread and the pulse thread.
        const auto failures = std::make_shared<std::atomic<int>>(0);
        f->closeScreen();
        f->backOffice.reset();
        f->backOffice = std::make_unique<BackOffice>(*f->app, OutboxTransport{}, [failures] {
            const int n = failures->load();
            return n < 0 || (n > 0 && failures->fetch_sub(1) > 0);
        });
        playPaidFor();
        QCOMPARE(plays().first().step, movement::CoinOwed);
        *failures = -1;
        // The train is pulsed whole and its "given" fails on the pulse thread; the main
        // thread has not heard of it yet when the stop comes.
        QCOMPARE(f->coinPulsesAfter(750), 2);
        QCOMPARE(plays().first().step, movement::CoinOwed);

        *failures = failuresAtTheStop;
        f->closeScreen();
        const qint64 stopBegan = f->clock.nowMs();
        const CoinUps::StopOutcome left = CoinUps::finishForStop(*f->backOffice, 60000, 10000);
        QCOMPARE(left.unwritten, failuresAtTheStop < 0 ? 1 : 0);
        QVERIFY(f->clock.nowMs() - stopBegan <= 10000 + CoinUps::kStopWriteRetryMs);

        // The process ends; the next start's store works.
        *failures = 0;
        f->backOffice.reset();
        f->backOffice = std::make_unique<BackOffice>(*f->app);
        f->open();
        QCOMPARE(f->coinPulsesAfter(1000), pulsesAfterTheNextStart);
        QCOMPARE(plays().first().step, movement::CoinGiven);
    }
};

PELLINDROW_CORE_QTEST_MAIN(PlayRecordTest)
#include "PlayRecordTest.moc"
