/*
 * Plays a fixed script against the running reader and judges it from outside: cards are typed into
 * its input field, wins are started on the simulated game or kiosk, and results are read from the
 * reader's state, the simulator's counters and the back office. A typical step takes a reading,
 * acts, waits for a screen or counter to change, then compares with the reading. A failed check is
 * printed and remembered while the script goes on, and the end turns that memory into exit code 0
 * or 1. The steps build on each other, so their order matters.
 */
#include "demo/Journey.h"

#include "app/App.h"
#include "backoffice/HttpClient.h"
#include "backoffice/Reply.h"
#include "simulators/game/SimGame.h"
#include "simulators/kiosk/KioskMachine.h"
#include "screens/MainWindow.h"

#include <QDir>
#include <QTest>
#include <QWebEngineView>
#include <QWebEnginePage>

#include <cstdio>
#include <functional>

namespace pellindrow::demo {
namespace {

// One object serves one run: ok_ starts true and is only ever cleared, and shots_ numbers the
// pictures across all steps.
class Journey {
public:
    Journey(App& app, SimGame* game, QString shotDir) : app_(app), game_(game), shotDir_(std::move(shotDir)) {}

    int run();
    int runKiosk(sim::KioskMachine& machine);

private:
    App& app() { return app_; }

    void say(const QString& text)
    {
        // Flushed per line so that progress shows at once even when stdout is a pipe or a file,
        // which is normally buffered in blocks.
        std::printf("%s\n", qPrintable(text));
        std::fflush(stdout);
    }

    // Polls the condition through QTest::qWaitFor, which keeps the event loop turning, so the
    // reader's timers and windows on this thread go on working meanwhile. It returns as soon as
    // the condition holds; `what` is only the wording for a timeout.
    bool waitFor(const std::function<bool()>& condition, int ms, const QString& what)
    {
        if (QTest::qWaitFor(condition, ms))
            return true;
        say(QStringLiteral("  FAILED: %1 (screen now %2)").arg(what, screenName(app())));
        ok_ = false;
        return false;
    }

    // Tests once, without waiting, so a value that needs time to settle must be waited for first.
    void expect(bool condition, const QString& what)
    {
        if (!condition) {
            say(QStringLiteral("  FAILED: ") + what);
            ok_ = false;
        }
    }

    // A screen that is reached also costs the pause in shot(), so the reader may already have
    // moved on a little when this returns.
    bool waitForScreen(const QString& screen, int ms = 15000)
    {
        const bool reached = waitFor([&] { return screenName(app()) == screen; }, ms,
                                     QStringLiteral("the %1 screen did not come").arg(screen));
        if (reached)
            shot(screen);
        return reached;
    }

    void shot(const QString& screen)
    {
        MainWindow* window = app().mainWindow();
        if (!window)
            return;
        QTest::qWait(300);  // let the screen finish painting
        // The counter is padded to two digits so that the files sort in the order taken: a first
        // Main gives 01-Main.png, a ThankYou after it 02-ThankYou.png.
        const QString file = QDir(shotDir_).filePath(QStringLiteral("%1-%2.png").arg(++shots_, 2, 10, QLatin1Char('0')).arg(screen));
        window->grab(QRect(0, 0, 320, 240)).save(file);
        say(QStringLiteral("  screen: %1  (picture %2)").arg(screen, file));
    }

    // Needs an open main window; both scripts return early when it does not come.
    void swipe(const QString& card)
    {
        MainWindow* window = app().mainWindow();
        say(QStringLiteral("  swipe card %1").arg(card));
        window->BarcodeTextField->setFocus();
        QTest::keyClicks(window->BarcodeTextField, card);
        QTest::keyClick(window->BarcodeTextField, Qt::Key_Return);
    }

    // Amounts stay as the text found in the reply. The comparisons convert them, and Qt turns text
    // that is not a number into 0.
    struct Account {
        QString balance;
        QString etickets;
        QString text() const { return QStringLiteral("balance %1, e-tickets %2").arg(balance, etickets); }
    };

    // What the back office holds for a card, asked directly (not through the reader).
    Account account(const QString& card)
    {
        const HttpReply reply =
            httpGet(app().Address(QStringLiteral("qel_getbalanceandeticket.php?bcode="), card), 10);
        return {GetXMLValue(QStringLiteral("<balance>"), reply.body),
                GetXMLValue(QStringLiteral("<eticket_amount>"), reply.body)};
    }

    App& app_;
    SimGame* game_;  // none on a kiosk
    QString shotDir_;
    int shots_ = 0;
    bool ok_ = true;
};

int Journey::run()
{
    say(QStringLiteral("Step 1: the reader starts, loads its configuration and opens the main screen"));
    // The one failure that ends the script at once, since the swipes below need the window.
    if (!waitFor([&] { return app().mainWindow() && app().mainWindow()->isVisible(); }, 60000,
                 QStringLiteral("the main window did not open")))
        return 1;
    waitForScreen(QStringLiteral("Main"));
    say(QStringLiteral("  device %1 \"%2\", price %3").arg(app().Device_Id, app().DeviceDescription, app().Price1_1));

    const Account start = account(QStringLiteral("100001"));
    say(QStringLiteral("Step 2: a paid play — card 100001 (%1)").arg(start.text()));
    // The game's count is a running total, so this step judges the difference from here.
    const int coinsBefore = game_->coinPulses();
    swipe(QStringLiteral("100001"));
    waitForScreen(QStringLiteral("ThankYou"));
    // Waits for at least the expected pulses, then half a second longer so that a surplus one is
    // caught too: with CoinPulse 2 the wait ends at 2, and a third pulse makes the equality test
    // below fail.
    waitFor([&] { return game_->coinPulses() >= coinsBefore + app().CoinPulse.toInt(); }, 10000,
            QStringLiteral("the game did not get its coin pulses"));
    QTest::qWait(500);
    const Account afterPlay = account(QStringLiteral("100001"));
    say(QStringLiteral("  the game received %1 coin pulses; the card now has %2")
            .arg(game_->coinPulses() - coinsBefore)
            .arg(afterPlay.text()));
    expect(game_->coinPulses() - coinsBefore == app().CoinPulse.toInt(), QStringLiteral("one play, one coin-up"));
    // Compared in whole cents because binary fractions do not subtract exactly: 5.00 - 4.90 comes
    // out slightly below 0.10, but times 100 and rounded it is 10.
    expect(qRound((start.balance.toDouble() - afterPlay.balance.toDouble()) * 100) == qRound(app().Price1_1.toDouble() * 100),
           QStringLiteral("the card was charged the price of one play"));
    waitForScreen(QStringLiteral("Main"));

    say(QStringLiteral("Step 3: a balance too low — card 100002 (%1)").arg(account(QStringLiteral("100002")).text()));
    const int coinsBeforeLow = game_->coinPulses();
    swipe(QStringLiteral("100002"));
    waitForScreen(QStringLiteral("AddMore"));
    // The absence of a pulse cannot be waited for, so a wrong one gets a second after the screen
    // has come to show up.
    QTest::qWait(1000);
    say(QStringLiteral("  no play charged, no coin given (%1 new pulses)").arg(game_->coinPulses() - coinsBeforeLow));
    expect(game_->coinPulses() == coinsBeforeLow, QStringLiteral("no coin-up for a balance below the price"));
    waitForScreen(QStringLiteral("Main"));

    say(QStringLiteral("Step 4: card 100001 plays and the game pays 5 tickets"));
    // Read before the play. The play is charged to the balance, but only the e-tickets are
    // compared below.
    const Account beforeWin = account(QStringLiteral("100001"));
    swipe(QStringLiteral("100001"));
    waitForScreen(QStringLiteral("ThankYou"));
    waitForScreen(QStringLiteral("Main"));
    game_->payTickets(5);
    say(QStringLiteral("  the game asks its dispenser for 5 tickets"));
    waitForScreen(QStringLiteral("Congrats"));
    // An absolute count, unlike the coin pulses, so it relies on this being the first payout of
    // the run.
    waitFor([&] { return game_->ticketsPaid() >= 5; }, 20000, QStringLiteral("the tickets were not counted"));
    // Two signs together: the payout flag is down and the reader's own e-ticket count is back at
    // 0. Reading the card earlier could still show the old amount.
    waitFor([&] { return !app().PayingOutNow.get() && app().ETicketBalance.get() == QLatin1String("0"); }, 20000,
            QStringLiteral("the tickets were not paid out"));
    QTest::qWait(500);
    const Account afterWin = account(QStringLiteral("100001"));
    say(QStringLiteral("  5 notches answered the game; the e-tickets went to the card: %1").arg(afterWin.text()));
    // With EachTicketWorth 2 the card must gain exactly 10; a double credit would give 20 and
    // fail.
    expect(afterWin.etickets.toInt() == beforeWin.etickets.toInt() + 5 * app().EachTicketWorth,
           QStringLiteral("the 5 tickets were credited to the card once"));
    waitForScreen(QStringLiteral("Main"));

    say(QStringLiteral("Step 5: a customer touches the attract page and checks a balance"));
    // runJavaScript returns before the page has acted, so the effect is awaited below as the
    // CheckBalance screen.
    if (MainWindow* window = app().mainWindow()) {
        // A touch on the page: its own script changes the title, as a finger would.
        window->AttractHTMLViewer->page()->runJavaScript(
            QStringLiteral("document.body.dispatchEvent(new PointerEvent('pointerdown', {bubbles: true}));"));
    }
    // Without this screen the swipe is left out, because the same card on the main screen starts a
    // paid play, as in step 2.
    if (waitForScreen(QStringLiteral("CheckBalance"))) {
        swipe(QStringLiteral("100001"));
        waitForScreen(QStringLiteral("YouHave"));
        say(QStringLiteral("  shown: balance %1, e-tickets %2").arg(app().CardBalance, app().ETicketBalanceCheckAmount));
        waitForScreen(QStringLiteral("Main"));
    }

    say(ok_ ? QStringLiteral("Journey complete: every step went as expected.")
            : QStringLiteral("Journey finished with failures (see above)."));
    return ok_ ? 0 : 1;
}

// game_ is null in this script, so nothing called from here may touch it; the machine takes its
// place.
int Journey::runKiosk(sim::KioskMachine& machine)
{
    say(QStringLiteral("Step 1: the reader starts as a prize kiosk and opens the main screen"));
    if (!waitFor([&] { return app().mainWindow() && app().mainWindow()->isVisible(); }, 60000,
                 QStringLiteral("the main window did not open")))
        return 1;
    waitForScreen(QStringLiteral("Main"));
    say(QStringLiteral("  device %1 \"%2\", game class %3").arg(app().Device_Id, app().DeviceDescription,
                                                                  app().GameClass.get()));
    waitFor([&] { return machine.enabled(); }, 20000, QStringLiteral("the reader did not enable the machine"));
    say(QStringLiteral("  the reader enabled the machine over its serial line (%1 enables so far)")
            .arg(machine.counters().enables));

    // Taken before the win, so the difference at the end covers the whole way of the points to the
    // card.
    const Account before = account(QStringLiteral("100001"));
    say(QStringLiteral("Step 2: a player wins 15 points on the machine"));
    machine.win(15);
    waitForScreen(QStringLiteral("Congrats"), 30000);
    waitForScreen(QStringLiteral("SwipeToCollect"), 60000);
    say(QStringLiteral("  the reader counted %1 points; they wait for a card").arg(app().ETicketBalance.get()));
    expect(app().ETicketBalance.get() == QLatin1String("15"), QStringLiteral("the 15 points were counted"));

    say(QStringLiteral("Step 3: the player collects them with card 100001 (%1)").arg(before.text()));
    swipe(QStringLiteral("100001"));
    waitForScreen(QStringLiteral("PleaseWait"));
    // Points at 0 alone do not show how they went, so a finished clear must have been counted as
    // well.
    waitFor([&] { return machine.points() == 0 && machine.counters().clearsDone > 0; }, 30000,
            QStringLiteral("the machine's points were not moved"));
    waitForScreen(QStringLiteral("Main"), 20000);
    QTest::qWait(500);
    const Account after = account(QStringLiteral("100001"));
    say(QStringLiteral("  the machine was disabled, its points recorded, transferred and cleared; the card: %1")
            .arg(after.text()));
    // Points go over one to one here, without the EachTicketWorth factor of the ticket script: 40
    // before must read 55 after.
    expect(after.etickets.toInt() == before.etickets.toInt() + 15, QStringLiteral("the 15 points reached the card once"));
    expect(machine.points() == 0, QStringLiteral("the machine holds no points any more"));

    say(ok_ ? QStringLiteral("Kiosk journey complete: every step went as expected.")
            : QStringLiteral("Kiosk journey finished with failures (see above)."));
    return ok_ ? 0 : 1;
}

}  // namespace

// The first set flag wins and Main stands last, so with Showing_ThankYou and Showing_Main both set
// the answer is ThankYou. The names must match those passed to waitForScreen(), which compares
// them as text.
QString screenName(const Settings& app)
{
    // Built anew on each call because the pairs hold copies of the flags; a static table would
    // freeze the first answer.
    const std::pair<bool, const char*> flags[] = {
        {app.Showing_NotConnected, "NotConnected"}, {app.Showing_OutOfOrder, "OutOfOrder"},
        {app.Showing_AddMore, "AddMore"},           {app.Showing_CardNotValid, "CardNotValid"},
        {app.Showing_CheckBalance, "CheckBalance"}, {app.Showing_Congrats, "Congrats"},
        {app.Showing_PleaseWait, "PleaseWait"},     {app.Showing_SwipeToCollect, "SwipeToCollect"},
        {app.Showing_ThankYou, "ThankYou"},         {app.Showing_YouHave, "YouHave"},
        {app.Showing_FreePlay, "FreePlay"},         {app.Showing_Main, "Main"},
    };
    for (const auto& [on, name] : flags) {
        if (on)
            return QString::fromLatin1(name);
    }
    return QStringLiteral("(none)");
}

int runJourney(App& app, SimGame& game, const QString& shotDir)
{
    // Saving a picture does not create missing folders, so the whole path is made first; one that
    // already exists is left as it is.
    QDir().mkpath(shotDir);
    return Journey(app, &game, shotDir).run();
}

int runKioskJourney(App& app, sim::KioskMachine& machine, const QString& shotDir)
{
    QDir().mkpath(shotDir);
    return Journey(app, nullptr, shotDir).runKiosk(machine);
}

}  // namespace pellindrow::demo
