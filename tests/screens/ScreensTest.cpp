// The screens of the main window: flags, input, pictures and timers of each Show_
// method, the painted numbers in both orientations, the status loop, the attract page
// and the window's layout, opening and closing.

#include "tests/screens/WindowFixture.h"

#include "app/App.h"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <functional>
#include <memory>

using namespace pellindrow;
using pellindrow::test::WindowFixture;

using ShowFn = std::function<void(MainWindow&)>;
// QTest keeps table values in QVariant, so a column of type ShowFn needs this registration. It has
// to stand at global scope, ahead of the first addColumn<ShowFn>().
Q_DECLARE_METATYPE(ShowFn)

namespace {

// What a Show_ method does to the card field and the Enter button. Unchanged means the field stays
// enabled and keeps its text. The tables carry it as an int, because only ShowFn is registered as
// a column type here.
enum class Input { Enabled, Disabled, Unchanged };

// Loads a backdrop in the same pixel format that screenImage() returns, so the two can be compared
// pixel by pixel. A picture that cannot be read gives a null image, which the caller has to check
// before reading pixels.
QImage pictureImage(const App& app, const QString& name)
{
    return QImage(app.PicturePath(name)).convertToFormat(QImage::Format_RGB32);
}

// Grabs only the 320 x 240 canvas at the top of the window. The card field, the buttons and the
// log lie below it and never enter a comparison.
QImage screenImage(MainWindow& w)
{
    return w.grab(QRect(0, 0, 320, 240)).toImage().convertToFormat(QImage::Format_RGB32);
}

// Pixels in `area` where the painted screen differs clearly from its bare picture.
int changedPixels(const QImage& painted, const QImage& bare, const QRect& area)
{
    // `area` must lie inside both images. QRect::bottom() and right() are the last row and column
    // inside the rectangle, hence the <= in the loops: QRect(0, 150, 320, 90) covers rows 150 to
    // 239, which is 28800 pixels.
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb a = painted.pixel(x, y);
            const QRgb b = bare.pixel(x, y);
            // The differences of the three channels are summed and must exceed 60. A pixel that is
            // 20 off in red, green and blue gives exactly 60 and is not counted, while black
            // against white gives 765. Small colour deviations therefore do not count as painted
            // text.
            if (std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)) > 60)
                ++n;
        }
    }
    return n;
}

}  // namespace

// Each slot gets its own WindowFixture with an app, a back office, a command recorder and a clock
// that moves only through advance(). A test usually sets app flags, opens the window, calls Show_
// methods, advances the clock and then reads the screen name, the log or the recorded requests.
class ScreensTest : public QObject {
    Q_OBJECT

    std::unique_ptr<WindowFixture> f;

private slots:
    // QtTest calls this before every test function and again before every data row, so flags, log
    // text and clock position never carry over from one row to the next.
    void init() { f = std::make_unique<WindowFixture>(); }
    // Destroys the fixture after each row. screenshots() also calls this together with init() to
    // get a fresh fixture inside a single test.
    void cleanup() { f.reset(); }

    void layout_controlsWhereTheDesignPutsThem()
    {
        MainWindow* w = f->open();
        // The card field starts at y 252, below the canvas that ends at 240, so nothing in this
        // column of controls overlaps the pictures.
        QCOMPARE(w->BarcodeTextField->geometry(), QRect(20, 252, 273, 22));
        QCOMPARE(w->MainCanvas->geometry(), QRect(0, 0, 320, 240));
        // The page is 4 pixels taller than the canvas. As a child of MainCanvas it is positioned
        // relative to the canvas and clipped to it, so those extra rows are not seen.
        QCOMPARE(w->AttractHTMLViewer->geometry(), QRect(0, 0, 320, 244));
        QCOMPARE(w->AttractHTMLViewer->parentWidget(), w->MainCanvas);
        QCOMPARE(w->DebugTextArea->geometry(), QRect(20, 305, 273, 218));
        QCOMPARE(w->ClearHistoryButton->geometry(), QRect(20, 525, 273, 30));
        QCOMPARE(w->ClearHistoryButton->text(), QStringLiteral("Clear History"));
        QCOMPARE(w->EnterPressedButton->geometry(), QRect(20, 276, 273, 27));
        QCOMPARE(w->EnterPressedButton->text(), QStringLiteral("?"));
        QCOMPARE(w->size(), QSize(319, 590));
        QVERIFY(w->DebugTextArea->isVisible());
        QVERIFY(w->windowFlags() & Qt::FramelessWindowHint);
        // Log entries begin with a carriage return. startsWith also shows that nothing was logged
        // ahead of the open event.
        QVERIFY(f->log().text().startsWith("\rMainWindow open event fired"));
    }

    void layout_withoutDebugTheLogIsHidden()
    {
        // Set before opening, because the size and the visible controls are checked straight after
        // open().
        f->app->Debug = false;
        MainWindow* w = f->open();
        // A height of 320 still holds the Enter button, which ends at 276 + 27 = 303, but cuts off
        // the log that starts at 305 with its 218 rows.
        QCOMPARE(w->size(), QSize(319, 320));
        QVERIFY(!w->DebugTextArea->isVisible());
        QVERIFY(!w->ClearHistoryButton->isVisible());
    }

    void timers_createdWithTheirPeriodsAndOff()
    {
        // The window is constructed directly instead of through f->open(). Opening switches the
        // ticket check and the status check to Multiple, so the Off state can only be seen before
        // that.
        auto w = std::make_unique<MainWindow>(*f->app, f->app->backOffice(), f->app->commands());
        // Periods are in milliseconds. The status check runs every 120000, which is two minutes.
        const std::pair<Timer*, int> timers[] = {
            {&w->AddMoreTimer, 1700},         {&w->ThankYouTimer, 4000},     {&w->CheckBalanceTimer, 8000},
            {&w->YouHaveTimer, 3000},         {&w->CardNotValidTimer, 1700}, {&w->PleaseWaitTimer, 1700},
            {&w->NotConnectedTimer2, 15000},  {&w->CongratsTimer, 4000},     {&w->CheckingForTicketsTimer, 500},
            {&w->ETicketPayoutTimer, 0},      {&w->MainStatusCheckTimer, 120000},
            {&w->ElautEnableTimer, 1000},     {&w->ElautGetPointsTimer, 5000}};
        for (const auto& [timer, period] : timers) {
            QCOMPARE(timer->period(), period);
            // Enabled and mode are separate settings. A new timer is enabled but Off, so setting
            // its mode is enough to start it.
            QVERIFY(timer->enabled());
            QCOMPARE(timer->mode(), Timer::Mode::Off);
        }
    }

    // Out of order wins over free play when both are set. The free play row expects an empty
    // screen name, because that screen is recognised by Showing_FreePlay and not by f->screen().
    void opening_firstScreen_data()
    {
        QTest::addColumn<bool>("outOfOrder");
        QTest::addColumn<bool>("freePlay");
        QTest::addColumn<QString>("screen");
        QTest::addColumn<bool>("freePlayFlag");
        QTest::newRow("both set: out of order") << true << true << "OutOfOrder" << false;
        QTest::newRow("free play") << false << true << "" << true;
        QTest::newRow("neither: main") << false << false << "Main" << false;
    }
    void opening_firstScreen()
    {
        QFETCH(bool, outOfOrder);
        QFETCH(bool, freePlay);
        QFETCH(QString, screen);
        QFETCH(bool, freePlayFlag);
        f->app->OutOfOrder = outOfOrder;
        f->app->FreePlay = freePlay;
        MainWindow* w = f->open();
        QCOMPARE(f->screen(), screen);
        QCOMPARE(f->app->Showing_FreePlay, freePlayFlag);
        // Both repeating timers start with the window, whichever screen comes first.
        QCOMPARE(w->CheckingForTicketsTimer.mode(), Timer::Mode::Multiple);
        QCOMPARE(w->MainStatusCheckTimer.mode(), Timer::Mode::Multiple);
        QVERIFY(w->BarcodeTextField->isEnabled());
    }

    void closing_stopsTheLoopAndTheTicketCheck()
    {
        MainWindow* w = f->open();
        // Starts a screen timer, so that closing has one running that it must stop.
        w->Show_CheckBalance();
        QVERIFY(w->close());
        // The ticket check is stopped by disabling it, whereas the screen timer is stopped by
        // turning its mode to Off.
        QVERIFY(!w->CheckingForTicketsTimer.enabled());
        QCOMPARE(w->CheckBalanceTimer.mode(), Timer::Mode::Off);
        QVERIFY(!w->MainStatusCheckTimer.isRunning());
        // Ten minutes span five periods of the status loop, so a loop that survived the close
        // would have left its line in the log.
        f->clock.advance(10 * 60 * 1000);
        QVERIFY(!f->log().text().contains("Main Status Loop called"));
    }

    // ---- Show_ methods ----

    void show_data()
    {
        // An empty flag marks the screens that f->screen() does not name: CardNotValid, FreePlay
        // and NotConnected. The first and last are told apart by their own Showing_ flags in
        // show(). An empty timer means that no timer is checked for that row.
        QTest::addColumn<ShowFn>("show");
        QTest::addColumn<QString>("flag");
        QTest::addColumn<QString>("picture");
        QTest::addColumn<int>("input");
        QTest::addColumn<bool>("keepsFreePlay");
        QTest::addColumn<QString>("timer");
        QTest::addColumn<int>("timerMode");

        // Modes travel as int for the same reason as Input: the enum is not registered as a column
        // type.
        const int single = int(Timer::Mode::Single);
        QTest::newRow("AddMore") << ShowFn(&MainWindow::Show_AddMore) << "AddMore" << "Add_More_You_Have"
                                 << int(Input::Disabled) << true << "AddMoreTimer" << single;
        QTest::newRow("CardNotValid") << ShowFn(&MainWindow::Show_CardNotValid) << "" << "Card_Not_Valid"
                                      << int(Input::Disabled) << true << "CardNotValidTimer" << single;
        QTest::newRow("CheckBalance") << ShowFn(&MainWindow::Show_CheckBalance) << "CheckBalance"
                                      << "Swipe_Card_To_Check_Your_Balance" << int(Input::Enabled) << true
                                      << "CheckBalanceTimer" << single;
        // Congrats and ThankYou leave the card field alone, so text already in it must survive the
        // change of screen.
        QTest::newRow("Congrats") << ShowFn(&MainWindow::Show_Congrats) << "Congrats" << "Congratulations_You_Won"
                                  << int(Input::Unchanged) << true << "CongratsTimer" << single;
        // show() presets Showing_FreePlay to true, so this row proves that the flag is still set
        // afterwards.
        QTest::newRow("FreePlay") << ShowFn(&MainWindow::Show_FreePlay) << "" << "Free_Play" << int(Input::Enabled)
                                  << true << "" << 0;
        // Main and OutOfOrder are the two screens that end free play. The others leave the flag
        // standing, so free play can be returned to after them.
        QTest::newRow("Main") << ShowFn(&MainWindow::Show_Main) << "Main" << "CardReader_Background_Main"
                              << int(Input::Enabled) << false << "" << 0;
        // Multiple instead of Single, because this screen keeps retrying the network until it
        // answers.
        QTest::newRow("NotConnected") << ShowFn(&MainWindow::Show_NotConnected) << "" << "Not_connected"
                                      << int(Input::Enabled) << true << "NotConnectedTimer2"
                                      << int(Timer::Mode::Multiple);
        QTest::newRow("OutOfOrder") << ShowFn(&MainWindow::Show_OutOfOrder) << "OutOfOrder" << "Out_of_service"
                                    << int(Input::Enabled) << false << "" << 0;
        QTest::newRow("PleaseWait") << ShowFn(&MainWindow::Show_PleaseWait) << "PleaseWait" << "Please_Wait"
                                    << int(Input::Disabled) << true << "PleaseWaitTimer" << single;
        QTest::newRow("SwipeToCollect") << ShowFn(&MainWindow::Show_SwipeToCollect) << "SwipeToCollect"
                                        << "Swipe_Card_To_Collect_Prize_Tickets" << int(Input::Enabled) << true << ""
                                        << 0;
        QTest::newRow("ThankYou") << ShowFn(&MainWindow::Show_ThankYou) << "ThankYou" << "Thank_You_You_Have"
                                  << int(Input::Unchanged) << true << "ThankYouTimer" << single;
        QTest::newRow("YouHave") << ShowFn(&MainWindow::Show_YouHave) << "YouHave" << "You_Have_Balance_Screen"
                                 << int(Input::Disabled) << true << "YouHaveTimer" << single;
    }
    void show()
    {
        QFETCH(ShowFn, show);
        QFETCH(QString, flag);
        QFETCH(QString, picture);
        QFETCH(int, input);
        QFETCH(bool, keepsFreePlay);
        QFETCH(QString, timer);
        QFETCH(int, timerMode);

        MainWindow* w = f->open();
        // Has to come before the flags and the text below: Show_Main clears Showing_FreePlay and
        // empties the card field, so a later call would wipe the starting state.
        w->Show_Main();
        // From the main screen, with free play sticky and the card field holding text.
        f->app->Showing_FreePlay = true;
        // Preset to true so that the check further down shows that the Show_ method cleared it.
        f->app->Showing_Multiplier = true;
        w->BarcodeTextField->setText(QStringLiteral("partial"));
        // The customer waits for the new screen, not for the browser engine to hide the
        // attract page: the screen is painted first, with the page out of the picture.
        QVERIFY(QTest::qWaitForWindowExposed(w));
        // An empty name means that nothing has been painted yet. The handler returns early once it
        // is filled, so later repaints cannot replace what the first one showed.
        QString firstPainted;
        bool pageInFirstPaint = false;
        const auto paints = QObject::connect(w->MainCanvas, &ScreenCanvas::painted, [&] {
            if (!firstPainted.isEmpty())
                return;
            firstPainted = w->backdropName();
            // The page counts as in the picture only when it is visible and its rectangle meets
            // the canvas. Moving it outside the canvas is therefore enough, even before it is
            // hidden.
            pageInFirstPaint = w->AttractHTMLViewer->isVisible() &&
                               w->AttractHTMLViewer->geometry().intersects(w->MainCanvas->rect());
        });
        // No event loop runs between this call and the checks, so the first paint must happen
        // inside the Show_ method. A paint merely queued for later would leave firstPainted empty.
        show(*w);
        // The handler holds references to local variables, so it must be gone before this function
        // returns.
        QObject::disconnect(paints);
        // Main is exempt, because the attract page belongs on that screen.
        if (flag != "Main") {
            QCOMPARE(firstPainted, picture);
            QVERIFY(!pageInFirstPaint);
        }
        // Back in its place for the next main screen.
        QCOMPARE(w->AttractHTMLViewer->geometry(), QRect(0, 0, 320, 244));

        QCOMPARE(f->screen(), flag);
        QCOMPARE(f->app->Showing_FreePlay, keepsFreePlay);
        // These two screens have an empty flag in the table, so the row is recognised by its
        // picture instead.
        QCOMPARE(f->app->Showing_CardNotValid, picture == "Card_Not_Valid");
        QCOMPARE(f->app->Showing_NotConnected, picture == "Not_connected");
        QVERIFY(!f->app->Showing_Multiplier);
        QCOMPARE(w->backdropName(), picture);
        QCOMPARE(w->AttractHTMLViewer->isVisible(), flag == "Main");
        switch (Input(input)) {
        case Input::Enabled:
            QVERIFY(w->BarcodeTextField->isEnabled());
            QVERIFY(w->EnterPressedButton->isEnabled());
            QCOMPARE(w->BarcodeTextField->text(), QString());
            break;
        case Input::Disabled:
            QVERIFY(!w->BarcodeTextField->isEnabled());
            QVERIFY(!w->EnterPressedButton->isEnabled());
            break;
        // Show_Main enabled the field and the text was typed after it, so both must still be as
        // they were.
        case Input::Unchanged:
            QVERIFY(w->BarcodeTextField->isEnabled());
            QCOMPARE(w->BarcodeTextField->text(), QStringLiteral("partial"));
            break;
        }
        if (!timer.isEmpty()) {
            // The table can only hold timer names, because no window exists yet when show_data()
            // runs. The name is turned into the timer of this window here, and a timer used by a
            // new row needs an entry for its checks to run.
            const std::pair<const char*, Timer*> named[] = {
                {"AddMoreTimer", &w->AddMoreTimer},           {"CardNotValidTimer", &w->CardNotValidTimer},
                {"CheckBalanceTimer", &w->CheckBalanceTimer}, {"CongratsTimer", &w->CongratsTimer},
                {"NotConnectedTimer2", &w->NotConnectedTimer2}, {"PleaseWaitTimer", &w->PleaseWaitTimer},
                {"ThankYouTimer", &w->ThankYouTimer},         {"YouHaveTimer", &w->YouHaveTimer}};
            for (const auto& [name, tm] : named) {
                if (timer == QLatin1String(name)) {
                    QVERIFY(tm->isRunning());
                    QCOMPARE(int(tm->mode()), timerMode);
                }
            }
        }
    }

    void showAgain_restartsTheFullPeriodAndRefreshesOnlyTheBand()
    {
        MainWindow* w = f->open();
        w->Show_ThankYou();
        // The second call must restart the 4000 ms. Without that the first timer would fire at
        // 4000, only 1000 ms later. With it, ThankYou still shows at 3000 + 3999 = 6999 and Main
        // appears at 7000.
        f->clock.advance(3000);
        w->Show_ThankYou();
        QVERIFY(f->log().text().count("Method ThankYouTimer Show_Main") == 0);
        f->clock.advance(3999);
        QCOMPARE(f->screen(), QStringLiteral("ThankYou"));
        f->clock.advance(1);
        QCOMPARE(f->screen(), QStringLiteral("Main"));
        // Exactly one line means that the two showings led to a single timeout.
        QCOMPARE(f->log().text().count("Method ThankYouTimer Show_Main"), 1);
    }

    void congrats_doesNotInterruptThankYou_andThankYouLeavesCongratsUp()
    {
        MainWindow* w = f->open();
        w->Show_ThankYou();
        // Congrats is ignored while ThankYou is up, so the customer's balance is not replaced by
        // the ticket message.
        w->Show_Congrats();
        QCOMPARE(f->screen(), QStringLiteral("ThankYou"));
        // Left early to the main screen, then tickets: Congrats is up when ThankYou times out.
        w->Show_Main();
        w->Show_Congrats();
        QCOMPARE(f->screen(), QStringLiteral("Congrats"));
        f->clock.advance(3999);
        QCOMPARE(f->screen(), QStringLiteral("Congrats"));
        QVERIFY(!f->log().text().contains("Method ThankYouTimer Show_Main"));
        // With e-tickets disabled the same Show_Congrats call paints another picture, which the
        // last check reads through backdropName().
        f->app->DisableETicket = QStringLiteral("1");
        w->Show_SwipeToCollect();
        // Moving to another screen stops the Congrats timer. Left running, it would later act on a
        // screen it does not belong to.
        QVERIFY(!w->CongratsTimer.isRunning());
        w->Show_Main();
        w->Show_Congrats();
        QCOMPARE(w->backdropName(), QStringLiteral("Tickets_Disabled"));
    }

    // ---- screen timers ----

    void screenTimer_data()
    {
        // swipeToCollectNotLive selects the case in which a prize is still to be collected and the
        // card is not live. It changes the next screen for CardNotValid and PleaseWait from Main
        // to SwipeToCollect.
        QTest::addColumn<ShowFn>("show");
        QTest::addColumn<QString>("screen");
        QTest::addColumn<int>("period");
        QTest::addColumn<bool>("swipeToCollectNotLive");
        QTest::addColumn<QString>("next");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("AddMore") << ShowFn(&MainWindow::Show_AddMore) << "AddMore" << 1700 << false << "Main"
                                 << "Method AddMoreTimer called Show_Main";
        QTest::newRow("ThankYou") << ShowFn(&MainWindow::Show_ThankYou) << "ThankYou" << 4000 << false << "Main"
                                  << "Method ThankYouTimer Show_Main";
        QTest::newRow("CheckBalance") << ShowFn(&MainWindow::Show_CheckBalance) << "CheckBalance" << 8000 << false
                                      << "Main" << "Method CheckBalanceTimer Show_Main";
        QTest::newRow("YouHave") << ShowFn(&MainWindow::Show_YouHave) << "YouHave" << 3000 << false << "Main"
                                 << "Method YouHaveTimer Show_Main";
        QTest::newRow("CardNotValid") << ShowFn(&MainWindow::Show_CardNotValid) << "" << 1700 << false << "Main"
                                      << "Method CardNotValidTimer Show_Main";
        // With a collect pending, CardNotValid logs the same text as PleaseWait, so the expected
        // line names PleaseWaitTimer in both rows.
        QTest::newRow("CardNotValid, collect pending") << ShowFn(&MainWindow::Show_CardNotValid) << "" << 1700 << true
                                                       << "SwipeToCollect" << "Method PleaseWaitTimer ShowingSwipetoCollect";
        QTest::newRow("PleaseWait") << ShowFn(&MainWindow::Show_PleaseWait) << "PleaseWait" << 1700 << false
                                    << "Main" << "Method PleaseWaitTimer Showed main";
        QTest::newRow("PleaseWait, collect pending") << ShowFn(&MainWindow::Show_PleaseWait) << "PleaseWait" << 1700
                                                     << true << "SwipeToCollect"
                                                     << "Method PleaseWaitTimer ShowingSwipetoCollect";
    }
    void screenTimer()
    {
        QFETCH(ShowFn, show);
        QFETCH(QString, screen);
        QFETCH(int, period);
        QFETCH(bool, swipeToCollectNotLive);
        QFETCH(QString, next);
        QFETCH(QString, logLine);
        MainWindow* w = f->open();
        f->app->SwipeToCollect = swipeToCollectNotLive;
        // LiveCard is a string flag. SwipeToCollect together with "0" leads to the collect screen,
        // while the ordinary rows use false and "1".
        f->app->LiveCard = swipeToCollectNotLive ? QStringLiteral("0") : QStringLiteral("1");
        // Both values differ from "0" so that the reset made when YouHave times out can be seen.
        f->app->CardBalance = QStringLiteral("9.99");
        f->app->ETicketBalanceCheckAmount = QStringLiteral("77");
        show(*w);
        // Tests both sides of the limit. For AddMore the screen still stands at 1699 ms and
        // changes at 1700.
        f->clock.advance(period - 1);
        QCOMPARE(f->screen(), screen);
        f->clock.advance(1);
        QCOMPARE(f->screen(), next);
        QVERIFY(!f->app->Showing_CardNotValid);
        // The leading carriage return ties the text to the start of a log entry. On failure the
        // message names the line that was expected.
        QVERIFY2(f->log().text().contains("\r" + logLine), qPrintable(logLine));
        if (screen == "YouHave") {
            QCOMPARE(f->app->CardBalance, QStringLiteral("0"));
            QCOMPARE(f->app->ETicketBalanceCheckAmount, QStringLiteral("0"));
        }
    }

    void notConnectedTimer_retriesEveryFifteenSecondsUntilTheNetworkIsBack()
    {
        MainWindow* w = f->open();
        // Kept so that the network can be brought back later in the test.
        const QString reachable = f->app->file.probeUrl;
        // A server that is started and then stopped yields an address where nothing answers, so
        // the probe fails without depending on a real network.
        pellindrow::test::FixtureServer dead;
        dead.stop();
        f->app->file.probeUrl = QStringLiteral("http://") + dead.address() + "/";
        w->Show_NotConnected();
        QVERIFY(f->app->Showing_NotConnected);
        // First retry: the probe fails, the screen stays, the reset is counted and its command is
        // read back from the fixture's recorder.
        f->clock.advance(15000);
        QVERIFY(f->app->Showing_NotConnected);
        QCOMPARE(f->app->ResetNetworkCount, 1);
        QVERIFY(f->commands.calls().contains("sudo dhcpcd -k"));
        f->app->file.probeUrl = reachable;
        // Second retry, 30 seconds after the screen appeared. The probe succeeds now, so Main
        // returns and the repeating timer must stop, or it would go on probing behind other
        // screens.
        f->clock.advance(15000);
        QVERIFY(!f->app->Showing_NotConnected);
        QCOMPARE(f->screen(), QStringLiteral("Main"));
        QVERIFY(!w->NotConnectedTimer2.isRunning());
        QVERIFY(f->log().text().contains("\rMethod NotConnected2 Timer called Show_Main"));
    }

    // ---- status loop ----

    void statusLoop_data()
    {
        // The two answers are text and not bool so that a row can send empty elements, as the last
        // one does.
        QTest::addColumn<ShowFn>("show");
        QTest::addColumn<QString>("outOfOrder");
        QTest::addColumn<QString>("freePlay");
        QTest::addColumn<QString>("screen");
        QTest::addColumn<bool>("freePlayScreen");
        const ShowFn main(&MainWindow::Show_Main), free(&MainWindow::Show_FreePlay),
            ooo(&MainWindow::Show_OutOfOrder), thanks(&MainWindow::Show_ThankYou);
        QTest::newRow("main -> out of order") << main << "1" << "0" << "OutOfOrder" << false;
        // Out of order takes precedence over free play here too, as it does when the window opens.
        QTest::newRow("main -> out of order (free play too)") << main << "1" << "1" << "OutOfOrder" << false;
        QTest::newRow("free play -> out of order") << free << "1" << "0" << "OutOfOrder" << false;
        QTest::newRow("main -> free play") << main << "0" << "1" << "" << true;
        QTest::newRow("out of order -> free play") << ooo << "0" << "1" << "" << true;
        QTest::newRow("out of order -> main") << ooo << "0" << "0" << "Main" << false;
        QTest::newRow("free play -> main") << free << "0" << "0" << "Main" << false;
        // A customer's screen is not interrupted by the status loop. The answer changes the
        // display only from the idle screens: Main, free play and out of order.
        QTest::newRow("thank you stays (free play)") << thanks << "0" << "1" << "ThankYou" << false;
        QTest::newRow("thank you stays (out of order)") << thanks << "1" << "0" << "ThankYou" << false;
        QTest::newRow("main stays") << main << "0" << "0" << "Main" << false;
        // Empty values are neither "0" nor "1" and must not move the window off Main.
        QTest::newRow("unknown answer leaves main") << main << "" << "" << "Main" << false;
    }
    void statusLoop()
    {
        QFETCH(ShowFn, show);
        QFETCH(QString, outOfOrder);
        QFETCH(QString, freePlay);
        QFETCH(QString, screen);
        QFETCH(bool, freePlayScreen);
        f->office.setReply(QStringLiteral("device_api.php"), "<freeplay>" + freePlay + "</freeplay><outoforder>" +
                                                                 outOfOrder + "</outoforder>");
        MainWindow* w = f->open();
        // The loop fires at 120000 ms. Showing the screen one second before keeps ThankYou alive
        // when it does, since its own 4000 ms would otherwise have run out long before and Main
        // would be tested instead.
        f->clock.advance(119000);
        show(*w);
        f->clock.advance(1000);
        // Comparing the whole list proves that exactly one request was made, and none during the
        // first 119 seconds.
        QCOMPARE(f->office.requests(), QStringList{WindowFixture::target("device_api.php?device_id=11")});
        QVERIFY(f->log().text().contains("\rMain Status Loop called\rDevice API looked at"));
        QCOMPARE(f->screen(), screen);
        QCOMPARE(f->app->Showing_FreePlay, freePlayScreen);
        QCOMPARE(w->MainStatusCheckTimer.period(), 120000);
    }

    void statusLoop_skipsThreePassesThenAsks()
    {
        f->office.setReply(QStringLiteral("device_api.php"), QStringLiteral("<freeplay>1</freeplay><outoforder>0</outoforder>"));
        MainWindow* w = f->open();
        // Drops the entries made while opening, so the counts below start from zero.
        f->log().clear();
        // What an operator window does after a local change.
        f->app->MainStatusLoopAPISkips = 3;
        // The shorter period alone is followed by a reset, which starts the count anew. The passes
        // then fall at 500, 1000, 1500 and 2000 ms from here.
        w->MainStatusCheckTimer.setPeriod(500);
        w->MainStatusCheckTimer.reset();
        // Each skipped pass takes one off the counter, 3 to 2, 1 and 0, and sends nothing. The
        // fourth pass finds 0 and asks the back office.
        const int expectedSkips[] = {2, 1, 0};
        for (int skips : expectedSkips) {
            f->clock.advance(500);
            QCOMPARE(f->app->MainStatusLoopAPISkips, skips);
            QVERIFY(f->office.requests().isEmpty());
        }
        QCOMPARE(f->log().text().count("\rDevice API not looked at"), 3);
        f->clock.advance(500);
        QCOMPARE(f->office.requests(), QStringList{WindowFixture::target("device_api.php?device_id=11")});
        QCOMPARE(f->log().text().count("\rDevice API looked at"), 1);
        QVERIFY(f->app->Showing_FreePlay);
        // Asking also puts the normal two minutes back. Had the period stayed at 500 ms, the next
        // 119999 ms would have brought many more requests.
        QCOMPARE(w->MainStatusCheckTimer.period(), 120000);
        f->clock.advance(119999);
        QCOMPARE(f->office.requests().size(), 1);
    }

    // ---- painting ----

    void painting_data()
    {
        QTest::addColumn<ShowFn>("show");
        QTest::addColumn<int>("rotate");
        QTest::addColumn<QString>("picture");
        QTest::addColumn<QRect>("numberArea");
        QTest::addColumn<QRect>("plainArea");
        // Turning the screen by 180 degrees sends row y to 239 - y, so the bottom band of rows 150
        // to 239 becomes the top band of rows 0 to 89. Rows that use this pair simply swap the two
        // areas.
        const QRect bottom(0, 150, 320, 90), top(0, 0, 320, 90);
        const ShowFn thanks(&MainWindow::Show_ThankYou), addMore(&MainWindow::Show_AddMore),
            youHave(&MainWindow::Show_YouHave), congrats(&MainWindow::Show_Congrats),
            collect(&MainWindow::Show_SwipeToCollect), main(&MainWindow::Show_Main);
        for (int rotate : {0, 180}) {
            const bool up = rotate == 0;
            const QByteArray o = up ? " upright" : " turned";
            QTest::newRow("ThankYou" + o) << thanks << rotate << "Thank_You_You_Have" << (up ? bottom : top)
                                          << (up ? top : bottom);
            QTest::newRow("AddMore" + o) << addMore << rotate << "Add_More_You_Have" << (up ? bottom : top)
                                         << (up ? top : bottom);
            // Rows 40 to 199 map onto themselves when turned, so one pair of areas serves both
            // orientations.
            QTest::newRow("YouHave" + o) << youHave << rotate << "You_Have_Balance_Screen" << QRect(0, 40, 320, 160)
                                         << QRect(0, 0, 320, 10);
            // This number sits nearer the middle than the balance on ThankYou, so it needs areas
            // of its own.
            QTest::newRow("Congrats" + o) << congrats << rotate << "Congratulations_You_Won"
                                          << (up ? QRect(0, 110, 320, 60) : QRect(0, 40, 320, 60))
                                          << (up ? QRect(0, 0, 320, 60) : QRect(0, 180, 320, 60));
            QTest::newRow("SwipeToCollect" + o) << collect << rotate << "Swipe_Card_To_Collect_Prize_Tickets"
                                                << (up ? QRect(0, 160, 320, 40) : QRect(0, 20, 320, 40))
                                                << (up ? QRect(0, 0, 320, 60) : QRect(0, 200, 320, 40));
            // Courtesy is no Show_ method of its own: it is the main screen with free plays left,
            // which painting() arranges through FreeCoinUps.
            QTest::newRow("Courtesy" + o) << main << rotate << "Courtesy_Plays" << (up ? bottom : top)
                                          << (up ? top : bottom);
        }
    }
    void painting()
    {
        QFETCH(ShowFn, show);
        QFETCH(int, rotate);
        QFETCH(QString, picture);
        QFETCH(QRect, numberArea);
        QFETCH(QRect, plainArea);
        // The rotation is set before the window opens, the amounts afterwards and before the
        // screen is shown.
        f->app->Rotate = rotate;
        MainWindow* w = f->open();
        f->app->CardBalance = QStringLiteral("12.50");
        f->app->ETicketBalanceCheckAmount = QStringLiteral("340");
        f->app->ETicketBalance = QStringLiteral("27");
        // A count above zero makes Show_Main use the Courtesy_Plays picture and paint the number.
        if (picture == "Courtesy_Plays")
            f->app->FreeCoinUps = 3;
        show(*w);
        QCOMPARE(w->backdropName(), picture);
        const QImage painted = screenImage(*w);
        const QImage bare = pictureImage(*f->app, picture);
        // Checked before any comparison, because pixels cannot be read from a null image.
        QVERIFY(!bare.isNull());
        // A lower bound on clearly changed pixels: enough to tell a painted number from an empty
        // band without fixing its exact shape.
        QVERIFY2(changedPixels(painted, bare, numberArea) > 150, "the number is painted in its band");
        // Not one pixel may differ outside the band. This catches a number painted for the wrong
        // orientation as well as one that spills over.
        QCOMPARE(changedPixels(painted, bare, plainArea), 0);
    }

    void painting_numbersCharacterForCharacter()
    {
        // Two balances that differ only in their last digit paint differently: the text
        // is drawn as the back office sent it, decimals included.
        MainWindow* w = f->open();
        f->app->CardBalance = QStringLiteral("12.50");
        w->Show_ThankYou();
        const QImage a = screenImage(*w);
        // The two texts are numerically equal, so a conversion to a number on the way would paint
        // them alike.
        f->app->CardBalance = QStringLiteral("12.5");
        // Repaints the amount without showing the screen again, so the new text has to come from
        // this call.
        w->Refresh_ThankYou();
        const QImage b = screenImage(*w);
        // The bound is lower than in painting(), because both images carry a number and only the
        // difference between the two texts counts.
        QVERIFY(changedPixels(a, b, QRect(0, 150, 320, 90)) > 50);
        QVERIFY(a != b);
        // The refresh band covers the whole number.
        QVERIFY(w->thankYouBand().contains(QRect(40, 170, 240, 60)));
    }

    void painting_fontResolvesToHelveticaMetrics()
    {
        QFont font(QStringLiteral("Helvetica"));
        // QFont holds the requested name, while QFontInfo reports the family that is really used.
        // Nimbus Sans is accepted because its metrics match Helvetica; another family would change
        // the width of the painted numbers.
        const QString family = QFontInfo(font).family();
        QVERIFY2(family.contains("Helvetica") || family.contains("Nimbus Sans"), qPrintable(family));
    }

    // Every screen in both orientations, with numbers, into the folder named by
    // PELLINDROW_SCREENSHOT_DIR (the pictures of the documentation are made this way).
    void screenshots()
    {
        const QByteArray dir = qgetenv("PELLINDROW_SCREENSHOT_DIR");
        // An ordinary test run leaves the variable unset, and QSKIP then ends the test here
        // without writing files.
        if (dir.isEmpty())
            QSKIP("PELLINDROW_SCREENSHOT_DIR not set");
        QDir().mkpath(QString::fromLocal8Bit(dir));
        const std::pair<const char*, ShowFn> screens[] = {
            {"Main", &MainWindow::Show_Main},
            {"CourtesyPlays", [this](MainWindow& w) {
                 // The fixture is reached through f at the moment of the call, so this acts on the
                 // one that the loop below has just created.
                 f->app->FreeCoinUps = 2;
                 w.Show_Main();
             }},
            {"AddMore", &MainWindow::Show_AddMore},         {"CardNotValid", &MainWindow::Show_CardNotValid},
            {"CheckBalance", &MainWindow::Show_CheckBalance}, {"Congrats", &MainWindow::Show_Congrats},
            {"TicketsDisabled", [this](MainWindow& w) {
                 f->app->DisableETicket = QStringLiteral("1");
                 w.Show_Congrats();
             }},
            {"FreePlay", &MainWindow::Show_FreePlay},       {"NotConnected", &MainWindow::Show_NotConnected},
            {"OutOfOrder", &MainWindow::Show_OutOfOrder},   {"PleaseWait", &MainWindow::Show_PleaseWait},
            {"SwipeToCollect", &MainWindow::Show_SwipeToCollect}, {"ThankYou", &MainWindow::Show_ThankYou},
            {"YouHave", &MainWindow::Show_YouHave}};
        for (int rotate : {0, 180}) {
            for (const auto& [name, show] : screens) {
                // A new fixture for every picture. Without it the FreeCoinUps and DisableETicket
                // values set by two of the entries would show up in the pictures that follow.
                cleanup();
                init();
                f->app->Rotate = rotate;
                MainWindow* w = f->open();
                f->app->CardBalance = QStringLiteral("12.50");
                f->app->ETicketBalanceCheckAmount = QStringLiteral("340");
                f->app->ETicketBalance = QStringLiteral("27");
                w->Show_Main();
                show(*w);
                // The attract page is a separate view; the screenshot shows the picture under it.
                w->AttractHTMLViewer->hide();
                // The turned pictures get a suffix, for example ThankYou.png and ThankYou_180.png,
                // so the second round does not overwrite the first.
                const QString file = QStringLiteral("%1/%2%3.png")
                                         .arg(QString::fromLocal8Bit(dir), QLatin1String(name),
                                              rotate ? QStringLiteral("_180") : QString());
                QVERIFY(w->grab(QRect(0, 0, 320, 240)).save(file));
            }
        }
    }

    // ---- attract page ----

    void attractPage_titleChangesDuringTheLoadCountOnce()
    {
        MainWindow* w = f->open();
        QCOMPARE(w->PageChangeEventCount, 0);
        // What the view reports while the page first loads: the address, then the title.
        w->AttractHTMLViewer_TitleChanged(QStringLiteral("file:///home/pi/Pellindrow/index.html"));
        w->AttractHTMLViewer_TitleChanged(QStringLiteral("Pellindrow"));
        // The two reports together bring the count to 1, which stands for a loaded page. Only a
        // count beyond that is a touch and leaves the main screen.
        QCOMPARE(w->PageChangeEventCount, 1);
        QCOMPARE(f->screen(), QStringLiteral("Main"));
    }

    void attractPage_aTouchShowsCheckBalance()
    {
        f->app->UpdateHTMLPrice();
        MainWindow* w = f->open();
        QSignalSpy loaded(w->AttractHTMLViewer, &QWebEngineView::loadFinished);
        QVERIFY(w->AttractHTMLViewer->isVisible());
        // The browser works in real time, so these waits run the event loop. The screen timers
        // follow f->clock and stand still meanwhile, however long the load takes.
        QTRY_VERIFY_WITH_TIMEOUT(loaded.count() > 0, 60000);
        // loadFinished carries one bool that tells whether the load succeeded. A failed load would
        // also raise the signal count.
        QVERIFY(loaded.first().first().toBool());
        // A round trip through the page: every report of the first load's title has
        // arrived by its answer, and none of them counts as a touch.
        bool answered = false;
        w->AttractHTMLViewer->page()->runJavaScript(QStringLiteral("document.title"),
                                                    [&answered](const QVariant&) { answered = true; });
        QTRY_VERIFY_WITH_TIMEOUT(answered, 30000);
        QCOMPARE(w->PageChangeEventCount, 1);
        QCOMPARE(f->screen(), QStringLiteral("Main"));

        const QString touch = QStringLiteral("document.dispatchEvent(new PointerEvent('pointerdown'));");
        // The count going from 1 to 2 shows that the event passed through the page and reached the
        // window as a touch.
        w->AttractHTMLViewer->page()->runJavaScript(touch);
        QTRY_COMPARE_WITH_TIMEOUT(w->PageChangeEventCount, 2, 30000);
        QCOMPARE(f->screen(), QStringLiteral("CheckBalance"));
        QVERIFY(!w->AttractHTMLViewer->isVisible());
        // Another touch while CheckBalance shows restarts its 8 seconds.
        f->clock.advance(5000);
        // The hidden page still runs scripts. This touch comes 5000 ms into CheckBalance, so the
        // screen must last until 5000 + 8000 = 13000 and not end at 8000.
        w->AttractHTMLViewer->page()->runJavaScript(touch);
        QTRY_COMPARE_WITH_TIMEOUT(w->PageChangeEventCount, 3, 30000);
        f->clock.advance(7999);
        QCOMPARE(f->screen(), QStringLiteral("CheckBalance"));
        f->clock.advance(1);
        QCOMPARE(f->screen(), QStringLiteral("Main"));
        QVERIFY(w->AttractHTMLViewer->isVisible());
    }

    // After so many showings the page is loaded afresh in a new renderer while a play's
    // screen hides it; the fresh load is no touch, and the fresh page's touches are.
    void attractPage_loadedAfreshInANewRendererAndTouchedAgain()
    {
        f->app->UpdateHTMLPrice();
        MainWindow* w = f->open();
        QSignalSpy loaded(w->AttractHTMLViewer, &QWebEngineView::loadFinished);
        QTRY_VERIFY_WITH_TIMEOUT(loaded.count() > 0, 60000);
        QWebEnginePage* page = w->AttractHTMLViewer->page();
        // The process id is 0 while the page has no renderer, so a valid one has to be awaited
        // before it is remembered.
        QTRY_VERIFY_WITH_TIMEOUT(page->renderProcessPid() > 0, 30000);
        const qint64 firstRenderer = page->renderProcessPid();
        // From here on the spy counts only loads that follow the first one.
        loaded.clear();

        // Uses up the showings allowed for one page. Every round hides the page behind ThankYou
        // and shows it again.
        for (int i = 0; i < MainScreen::kAttractShowingsPerPage; ++i) {
            w->Show_ThankYou();
            w->Show_Main();
        }
        // Reaching the limit alone starts no load, because the main screen is up and the customer
        // would see the page vanish.
        QCOMPARE(loaded.count(), 0);
        // The next screen that hides the page is what sets off the fresh load.
        w->Show_ThankYou();
        QTRY_VERIFY_WITH_TIMEOUT(loaded.count() > 0, 60000);
        QVERIFY(loaded.last().first().toBool());
        QTRY_VERIFY_WITH_TIMEOUT(page->renderProcessPid() > 0, 30000);
        // The page object stays the same and only its process changes, which is why the pointer
        // taken above remains usable.
        QVERIFY(page->renderProcessPid() != firstRenderer);
        bool answered = false;
        page->runJavaScript(QStringLiteral("document.title"), [&answered](const QVariant&) { answered = true; });
        QTRY_VERIFY_WITH_TIMEOUT(answered, 30000);
        // Once the script has answered, the title reports of the fresh load have arrived too. A
        // count of 1 shows that they were not taken for a touch.
        QCOMPARE(w->PageChangeEventCount, 1);
        // ThankYou is still up in spite of the real time spent waiting, since the clock was not
        // advanced.
        QCOMPARE(f->screen(), QStringLiteral("ThankYou"));

        // Brings the fresh page into view, so the touch that follows is made from the main screen
        // as a customer would make it.
        w->Show_Main();
        page->runJavaScript(QStringLiteral("document.dispatchEvent(new PointerEvent('pointerdown'));"));
        QTRY_COMPARE_WITH_TIMEOUT(w->PageChangeEventCount, 2, 30000);
        QCOMPARE(f->screen(), QStringLiteral("CheckBalance"));
    }
};

// The .moc include below is needed because the Q_OBJECT class is defined in this source file.
// Without it the class's meta-object code would be missing at link time.
PELLINDROW_QTEST_MAIN(ScreensTest)
#include "ScreensTest.moc"
