// The main window itself, driven as the card reader and a technician would: Escape
// closes it, a read on the not-connected screen starts the reader over in a fresh
// window, and a paid coin-up outlives the window.

#include "tests/screens/WindowFixture.h"

#include "app/App.h"
#include "tests/support/ServingThread.h"

#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <qpa/qwindowsysteminterface.h>

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

using namespace pellindrow;
using pellindrow::test::WindowFixture;

namespace {

const QString kBalanceDisable = QStringLiteral("qel_getbalanceanddisableeticket.php");

// Puts a script and its query in the form the scripted office records, so a whole request can be
// compared rather than searched for.
QString t(const char* scriptAndQuery)
{
    return WindowFixture::target(QString::fromLatin1(scriptAndQuery));
}

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<WindowFixture> f;

private slots:
    // Qt Test runs this before each test and each data row, so no window, request or pulse count
    // carries over. The CoinPulse of 2 is what the pulse count below rests on.
    void init()
    {
        f = std::make_unique<WindowFixture>();
        f->app->CoinPulse = QStringLiteral("2");
    }
    // Runs even when a failed check has returned from the test early.
    void cleanup() { f.reset(); }

    void paidCoinUpIsGivenEvenWhenTheWindowClosesFirst()
    {
        f->office.setReply(kBalanceDisable, QStringLiteral("<balance>5.00</balance><disableeticket>0</disableeticket>"
                                                           "<livecard>1</livecard>"));
        MainWindow* w = f->open();
        f->swipe(QStringLiteral("1234567"));
        QCOMPARE(f->screen(), QStringLiteral("ThankYou"));
        // The window goes before the pulses are counted, so they must come from something that
        // outlives it.
        QTest::keyClick(w->BarcodeTextField, Qt::Key_Escape);
        QCOMPARE(f->app->mainWindow(), nullptr);
        // deleteLater() waits for the event loop; this forces the deletion now, so the count below
        // is taken with the window destroyed and not merely hidden.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(f->coinPulsesAfter(750), 2);
    }

    void escape_closesTheMainWindow()
    {
        // QPointer turns null when the window is destroyed, so the test can tell closed from
        // deleted without touching freed memory.
        QPointer<MainWindow> w = f->open();
        QVERIFY(w->MainStatusCheckTimer.isRunning());
        QTest::keyClick(w->BarcodeTextField, Qt::Key_Escape);
        QCOMPARE(f->app->mainWindow(), nullptr);
        QVERIFY(!w.isNull());  // destroyed by the event loop, closed already
        QVERIFY(!w->isVisible());
        QVERIFY(!w->MainStatusCheckTimer.isRunning());
        // Both timers must be off at the close itself: the object lives on until its deferred
        // delete, and a tick in between would act on a closed window.
        QVERIFY(!w->CheckingForTicketsTimer.enabled());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(w.isNull());
    }

    // The length of the read decides: 12 characters or fewer, even none, restarts; 13 counts as a
    // card to play.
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
            // The old window may be already deleted or only closed by now; either will do.
            QVERIFY(first.isNull() || !first->isVisible());
            QVERIFY(f->app->mainWindow() != nullptr);
            QVERIFY(f->app->mainWindow() != first.data());
            QVERIFY(f->app->mainWindow()->isVisible());
            QVERIFY(f->app->BeenThruStartup);
            // A restart shows as the startup requests, in this order. value() gives an empty
            // string for a missing entry, so a short list fails the comparison instead of
            // asserting.
            QCOMPARE(requests.value(0), t("qel_getconfiguration.php?code=TESTDEVICE01"));
            QCOMPARE(requests.value(1), t("qel_writeversion.php?device_id=11&version_num=2.1"));
        } else {
            QCOMPARE(f->app->mainWindow(), first.data());
            // The whole list is compared: one balance request and nothing else proves that no
            // startup ran.
            QCOMPARE(requests, QStringList{t("qel_getbalanceanddisableeticket.php?bcode=") + card});
            QCOMPARE(f->screen(), QStringLiteral("AddMore"));
        }
    }

    void notConnected_cardReadDuringTheProbeIsTakenAtOnceAndRestartsAfterIt()
    {
        // A probe site that holds its answer until the read has been taken.
        std::mutex mutex;  // guards released
        std::condition_variable released_;
        bool released = false;
        // Written on the site's thread and read on the test's without the mutex, hence atomic.
        std::atomic<bool> probing{false};
        httplib::Server site;
        site.Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
            probing = true;
            std::unique_lock lock(mutex);
            // The predicate covers a release that comes before the wait begins. The 8 second limit
            // frees the handler if no read ever arrives.
            released_.wait_for(lock, std::chrono::seconds(8), [&] { return released; });
            probing = false;
            res.set_content("up", "text/plain");
        });
        test::ServingThread serving(site);
        const int port = serving.port();
        // Stops the site however the test ends.
        struct Closing {
            std::function<void()> close;
            ~Closing() { close(); }
        } closing{[&] {
            {
                // The lock ends before stop(), because the waiting handler needs the mutex to wake
                // and finish.
                std::lock_guard lock(mutex);
                released = true;
                released_.notify_all();
            }
            serving.stop();
        }};

        QPointer<MainWindow> first = f->open();
        f->app->file.probeUrl = QStringLiteral("http://127.0.0.1:%1/").arg(port);
        first->Show_NotConnected();
        first->activateWindow();
        QApplication::setActiveWindow(first);
        // Queued keys go to the focused widget of the active window, so the barcode field needs
        // focus before any are sent.
        first->BarcodeTextField->setFocus();

        // The card reader types while the probe waits: its keys come the way real
        // keys do, through the window system's queue.
        bool readDuringProbe = false;
        bool read = false;
        connect(first->EnterPressedButton, &QPushButton::clicked, this, [&] {
            read = true;
            // Sampled before the release below; the other way round, the handler could clear the
            // flag first.
            readDuringProbe = probing;
            std::lock_guard lock(mutex);
            released = true;
            released_.notify_all();
        });
        QTimer reader;
        reader.setInterval(5);
        connect(&reader, &QTimer::timeout, this, [&] {
            if (!probing)
                return;
            // Stopped before typing, so that later ticks don't send the card again.
            reader.stop();
            QWindow* window = first->windowHandle();
            const QString card = QStringLiteral("123456789012");
            for (const QChar c : card) {
                // Qt's digit keys are consecutive: '7' gives Qt::Key_0 + 7, which is Qt::Key_7.
                const int key = Qt::Key_0 + (c.unicode() - '0');
                QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
                    window, QEvent::KeyPress, key, Qt::NoModifier, QString(c));
                QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
                    window, QEvent::KeyRelease, key, Qt::NoModifier, QString(c));
            }
            QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
                window, QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
        });
        reader.start();
        f->clock.advance(15000);  // the not-connected screen's probe

        {
            // Frees the site if the read did not, so a failure shows in the checks below.
            std::lock_guard lock(mutex);
            released = true;
            released_.notify_all();
        }
        QTRY_VERIFY_WITH_TIMEOUT(read, 20000);
        QVERIFY(readDuringProbe);
        // The window did not close under its own probe; it closed once the probe returned.
        QVERIFY(first.isNull() || !first->isVisible());
        QVERIFY(f->app->mainWindow() != nullptr);
        QVERIFY(f->app->mainWindow() != first.data());
    }
};

PELLINDROW_QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
