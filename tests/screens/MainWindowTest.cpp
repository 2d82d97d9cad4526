// The main window itself, driven as the card reader and a technician would: Escape
// closes it, a read on the not-connected screen starts the reader over in a fresh
// window, and a paid coin-up outlives the window.

#include "tests/screens/WindowFixture.h"

#include "app/App.h"

#include <QPointer>

#include <memory>

using namespace pellindrow;
using pellindrow::test::WindowFixture;

namespace {

const QString kBalanceDisable = QStringLiteral("qel_getbalanceanddisableeticket.php");

QString t(const char* scriptAndQuery)
{
    return WindowFixture::target(QString::fromLatin1(scriptAndQuery));
}

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<WindowFixture> f;

private slots:
    void init()
    {
        f = std::make_unique<WindowFixture>();
        f->app->CoinPulse = QStringLiteral("2");
    }
    void cleanup() { f.reset(); }

    void paidCoinUpIsGivenEvenWhenTheWindowClosesFirst()
    {
        f->office.setReply(kBalanceDisable, QStringLiteral("<balance>5.00</balance><disableeticket>0</disableeticket>"
                                                           "<livecard>1</livecard>"));
        MainWindow* w = f->open();
        f->swipe(QStringLiteral("1234567"));
        QCOMPARE(f->screen(), QStringLiteral("ThankYou"));
        QTest::keyClick(w->BarcodeTextField, Qt::Key_Escape);
        QCOMPARE(f->app->mainWindow(), nullptr);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(f->coinPulsesAfter(750), 2);
    }

    void escape_closesTheMainWindow()
    {
        QPointer<MainWindow> w = f->open();
        QVERIFY(w->MainStatusCheckTimer.isRunning());
        QTest::keyClick(w->BarcodeTextField, Qt::Key_Escape);
        QCOMPARE(f->app->mainWindow(), nullptr);
        QVERIFY(!w.isNull());  // destroyed by the event loop, closed already
        QVERIFY(!w->isVisible());
        QVERIFY(!w->MainStatusCheckTimer.isRunning());
        QVERIFY(!w->CheckingForTicketsTimer.enabled());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(w.isNull());
    }

    void notConnected_shortReadRestarts_longReadPlays_data()
    {
        QTest::addColumn<QString>("card");
        QTest::addColumn<bool>("restarts");
        QTest::newRow("12 characters") << "123456789012" << true;
        QTest::newRow("empty read") << "" << true;
        QTest::newRow("13 characters") << "1234567890123" << false;
    }
    void notConnected_shortReadRestarts_longReadPlays()
    {
        QFETCH(QString, card);
        QFETCH(bool, restarts);
        f->office.setReply(kBalanceDisable, QStringLiteral("<balance>0.00</balance><disableeticket>0</disableeticket>"
                                                           "<livecard>1</livecard>"));
        QPointer<MainWindow> first = f->open();
        first->Show_NotConnected();
        f->swipe(card);
        const QStringList requests = f->office.requests();
        if (restarts) {
            QVERIFY(first.isNull() || !first->isVisible());
            QVERIFY(f->app->mainWindow() != nullptr);
            QVERIFY(f->app->mainWindow() != first.data());
            QVERIFY(f->app->mainWindow()->isVisible());
            QVERIFY(f->app->BeenThruStartup);
            QCOMPARE(requests.value(0), t("qel_getconfiguration.php?code=TESTDEVICE01"));
            QCOMPARE(requests.value(1), t("qel_writeversion.php?device_id=11&version_num=2.1"));
        } else {
            QCOMPARE(f->app->mainWindow(), first.data());
            QCOMPARE(requests, QStringList{t("qel_getbalanceanddisableeticket.php?bcode=") + card});
            QCOMPARE(f->screen(), QStringLiteral("AddMore"));
        }
    }
};

PELLINDROW_QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
