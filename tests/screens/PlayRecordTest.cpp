// The play's charge as the card flow sees it: a charge the back office refuses gets no
// coin-up, and charges to the card still on their way come off its balance before the
// price is checked.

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
};

PELLINDROW_CORE_QTEST_MAIN(PlayRecordTest)
#include "PlayRecordTest.moc"
