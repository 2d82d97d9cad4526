#include "screens/MainScreen.h"

#include "base/Heap.h"
#include "base/Log.h"
#include "base/SystemJournal.h"
#include "base/Settings.h"
#include "base/SystemCommands.h"
#include "base/TextValues.h"
#include "backoffice/BackOffice.h"
#include "game_io/GameLines.h"
#include "game_io/Gpio.h"
#include "game_io/PulseEngine.h"
#include "kiosk/KioskSession.h"
#include "lighting/APA102.h"
#include "screens/CoinUps.h"
#include "screens/KioskFlow.h"

#include <QDir>

#include <algorithm>
#include <cmath>

namespace pellindrow {

// One row per screen: what putting it up sets. The screens with more to them
// (Congrats, Main, ThankYou) add their own steps around a row.
struct MainScreen::ScreenRow {
    bool Settings::*flag;
    const char* picture;
    enum class Input { Enable, Disable, Leave } input;
    Timer MainScreen::*timer;  // started when not null
    Timer::Mode timerMode;
    void (*effect)();  // LED effect, deferred by effectDelayMs
    int effectDelayMs;
    bool leavesFreePlay;   // the free-play flag goes down too
    bool freshCardField;   // the card field is shown afresh, then enabled
    bool endsCongrats;     // the congratulations timer stops first
};

namespace {
using Row = MainScreen::ScreenRow;
using In = Row::Input;
using M = MainScreen;
using S = Settings;
}  // namespace

// clang-format off
static const MainScreen::ScreenRow kAddMore{&S::Showing_AddMore, "Add_More_You_Have", In::Disable, &M::AddMoreTimer, Timer::Mode::Single, &APA102::RedFlash, 2, false, false, false};
static const MainScreen::ScreenRow kCardNotValid{&S::Showing_CardNotValid, "Card_Not_Valid", In::Disable, &M::CardNotValidTimer, Timer::Mode::Single, nullptr, 0, false, false, false};
static const MainScreen::ScreenRow kCheckBalance{&S::Showing_CheckBalance, "Swipe_Card_To_Check_Your_Balance", In::Leave, &M::CheckBalanceTimer, Timer::Mode::Single, nullptr, 0, false, true, false};
static const MainScreen::ScreenRow kFreePlay{&S::Showing_FreePlay, "Free_Play", In::Enable, nullptr, Timer::Mode::Off, &APA102::OrangeSolid, 1500, false, false, false};
static const MainScreen::ScreenRow kNotConnected{&S::Showing_NotConnected, "Not_connected", In::Enable, &M::NotConnectedTimer2, Timer::Mode::Multiple, nullptr, 0, false, false, false};
static const MainScreen::ScreenRow kOutOfOrder{&S::Showing_OutOfOrder, "Out_of_service", In::Enable, nullptr, Timer::Mode::Off, &APA102::RedSolid, 50, true, false, false};
static const MainScreen::ScreenRow kPleaseWait{&S::Showing_PleaseWait, "Please_Wait", In::Disable, &M::PleaseWaitTimer, Timer::Mode::Single, &APA102::RedFlash, 2, false, false, false};
static const MainScreen::ScreenRow kSwipeToCollect{&S::Showing_SwipeToCollect, "Swipe_Card_To_Collect_Prize_Tickets", In::Enable, nullptr, Timer::Mode::Off, nullptr, 0, false, false, true};
static const MainScreen::ScreenRow kYouHave{&S::Showing_YouHave, "You_Have_Balance_Screen", In::Disable, &M::YouHaveTimer, Timer::Mode::Single, nullptr, 0, false, false, false};
// clang-format on

MainScreen::MainScreen(Settings& settings, BackOffice& backOffice, SystemCommands& commands, ScreenView& view,
                       ElautLineMaker makeKioskLine, QObject* parent)
    : QObject(parent),
      settings_(settings),
      backOffice_(backOffice),
      commands_(commands),
      view_(view),
      payout_(settings, backOffice, *this),
      counter_(settings, *this, payout_),
      releaseHeap([] { releaseFreeHeap(); }),
      log_(settings.file.logMaxLines),
      makeKioskLine_(std::move(makeKioskLine))
{
    connect(&AddMoreTimer, &Timer::action, this, &MainScreen::AddMoreTimer_Action);
    connect(&ThankYouTimer, &Timer::action, this, &MainScreen::ThankYouTimer_Action);
    connect(&CheckBalanceTimer, &Timer::action, this, &MainScreen::CheckBalanceTimer_Action);
    connect(&YouHaveTimer, &Timer::action, this, &MainScreen::YouHaveTimer_Action);
    connect(&CardNotValidTimer, &Timer::action, this, &MainScreen::CardNotValidTimer_Action);
    connect(&PleaseWaitTimer, &Timer::action, this, &MainScreen::PleaseWaitTimer_Action);
    connect(&NotConnectedTimer2, &Timer::action, this, &MainScreen::NotConnectedTimer2_Action);
    connect(&CongratsTimer, &Timer::action, this, &MainScreen::CongratsTimer_Action);
    connect(&MainStatusCheckTimer, &Timer::action, this, &MainScreen::MainStatusCheckTimer_Action);
    connect(&HeapTrimTimer, &Timer::action, this, &MainScreen::HeapTrimTimer_Action);
    payout_.attach(counter_);
    connect(&backOffice_.outbox(), &Outbox::movementAnswered, this, &MainScreen::movementAnswered);
}

MainScreen::~MainScreen()
{
    Close();
    // The kiosk session goes before the window's timers it runs on.
    kiosk_.reset();
}

// ---------------------------------------------------------------- opening and closing

void MainScreen::Open()
{
    Settings& app = settings_;
    setBackdrop(QStringLiteral("CardReader_Background_Main"));

    // Without the game's lines the opening ends here, as any event does when a GPIO
    // call fails; the failure is in the log and on standard error.
    if (!GPIO::Guarded(QStringLiteral("the opening of the main window"), [&] { GameLines::SetUpGPIO(app); }))
        return;
    gameLinesReady_ = true;

    if (app.CoinReverse)
        coinUpLater(750);
    // Coin-ups paid for and not given (a kill, a power cut, a stop in the middle of a
    // train, a charge confirmed after its read) are given now, each logged.
    CoinUps::giveOwed(750, settings_, backOffice_);
    if (app.isKiosk()) {
        kiosk_ = std::make_unique<KioskFlow>(*this, settings_, backOffice_, makeKioskLine_, ElautEnableTimer,
                                             ElautGetPointsTimer);
        kiosk_->open();
    }
    payout_.resume();
    CheckingForTicketsTimer.start(Timer::Mode::Multiple);
    MainStatusCheckTimer.start(Timer::Mode::Multiple);
    HeapTrimTimer.start(Timer::Mode::Multiple);
    if (!kiosk_)
        callLater(3000, [this] { counter_.RecoveryTicketAdvance(); }, this);

    if (app.OutOfOrder) {
        Show_OutOfOrder();
    } else if (app.FreePlay) {
        DebugMsg(QStringLiteral("in FreePlay"));
        Show_FreePlay();
        Finish();
    } else {
        Show_Main();
        Finish();
    }
}

void MainScreen::Close()
{
    if (closed_)
        return;
    closed_ = true;
    CheckingForTicketsTimer.setEnabled(false);
    CheckBalanceTimer.setMode(Timer::Mode::Off);
    MainStatusCheckTimer.stop();
    HeapTrimTimer.stop();
    if (kiosk_)
        kiosk_->shutDown();
    // A count in progress ends with the window (at most one notch from now); the
    // counts it posted are still delivered and stay in App.ETicketBalance, from which
    // the next count continues.
    counter_.stop();
}

// ---------------------------------------------------------------- card flow

void MainScreen::Finish()
{
    view_.clearCardField();
}

void MainScreen::EnterPressedButton_Action()
{
    Settings& app = settings_;
    const QString card = view_.cardText();

    if (app.Showing_NotConnected && card.size() <= 12) {
        // Read while this screen's own probe runs: the window cannot close under it,
        // so the restart comes the moment the probe returns.
        if (probing_) {
            restartAfterProbe_ = true;
            Finish();
            return;
        }
        view_.restartReader();
        return;
    }
    if (StaffCardCheck(card))
        return;
    if (app.Showing_OutOfOrder) {
        OutOfOrderRead();
        return;
    }
    if (app.Showing_FreePlay) {
        FreePlayRead();
        return;
    }
    if (app.Showing_CheckBalance) {
        CheckBalanceRead(card);
        return;
    }
    if (!app.Showing_SwipeToCollect) {
        if (PlayRead(card))
            CommonEnd();
        return;
    }
    CollectRead(card);
}

// Administrator first, then employee; each check makes its own lookup.
bool MainScreen::StaffCardCheck(const QString& card)
{
    if (card.size() != 8)
        return false;
    struct Level {
        const char* access;
        ScreenView::StaffMenu menu;
    };
    const Level levels[] = {{"1", ScreenView::StaffMenu::Administrator}, {"2", ScreenView::StaffMenu::Employee}};
    for (const Level& level : levels) {
        const QString status =
            backOffice_.StaffPermitted(backOffice_.StaffCardLookup(card), QString::fromLatin1(level.access));
        if (!sameWord(status, QStringLiteral("True")))
            continue;
        view_.hideWindow();
        view_.openStaffMenu(level.menu);
        Finish();
        return true;
    }
    return false;
}

void MainScreen::OutOfOrderRead()
{
    view_.setInputEnabled(true);
    Finish();
}

void MainScreen::FreePlayRead()
{
    if (gameLinesReady())
        coinUpLater(750);
    view_.setInputEnabled(true);
    Finish();
}

void MainScreen::CheckBalanceRead(const QString& card)
{
    Settings& app = settings_;
    const bool otherCardPaid = app.PayingOutNow && card != app.ETicketBarcode.get();
    if (otherCardPaid || numericValue(card) < 1 || ETicketPayoutTimer.mode() != Timer::Mode::Off) {
        Show_PleaseWait();
        return;
    }
    app.SwipedBarcode = card;
    backOffice_.GetBalanceAndETicket(app.SwipedBarcode);
    CheckBalanceTimer.stop();
    Show_YouHave();
}

void MainScreen::notConnectedSoon()
{
    callLater(3000, [this] { Show_NotConnected(); }, this);
}

// A play from the main screen (or any screen that takes reads besides the special
// ones). Returns true when the common end follows.
bool MainScreen::PlayRead(const QString& card)
{
    Settings& app = settings_;
    const bool otherCardPaid = app.PayingOutNow && card != app.ETicketBarcode.get();
    if (otherCardPaid || numericValue(card) < 1) {
        if (!kiosk_)
            Show_PleaseWait();
        return true;
    }
    // A kiosk takes no plays from a card read here.
    if (kiosk_) {
        app.UnbindCards();
        return true;
    }
    // A play the game cannot be credited for is not charged.
    if (!gameLinesReady()) {
        Show_PleaseWait();
        return true;
    }
    app.SwipedBarcode = card;
    const QString bcode = app.SwipedBarcode;
    const BackOffice::CardAnswer answer = backOffice_.GetBalanceAndDisableETicket(bcode);
    if (answer.errorCode == HttpUnreachable)
        notConnectedSoon();
    if (app.DisableETicket.get() == QLatin1String("1") && app.GameClass.get() == QLatin1String("2")) {
        Show_CardNotValid();
        return false;
    }
    // The card's e-ticket switch from this answer goes with the play to the tickets
    // the game then pays; a look-up that failed credits none of them.
    const bool ticketsMayCredit = answer.answered && answer.disableETicket != QLatin1String("1");

    if (app.FreeCoinUps > 0) {
        // All scheduled now, so they run back to back about 750 ms from now.
        for (int i = 0; i < app.FreeCoinUps; ++i)
            coinUpLater(750);
        backOffice_.AddCourtesyTrans(bcode);
        if (!app.SwipeToCollect)
            payout_.bindTickets(bcode, ticketsMayCredit);
        app.FreeCoinUps = 0;
        backOffice_.GetBalance(bcode);
        Show_Main();
        Finish();
        return false;
    }

    app.TransTotal = app.Price1_1;
    app.TransQty = QStringLiteral("1");
    DebugMsg(QStringLiteral("Made it right before addtrans"));
    if (numericValue(app.TransTotal) > numericValue(app.CardBalance)) {
        Show_AddMore();
        return true;
    }
    DebugMsg(QStringLiteral("next line addtrans") + bcode + QStringLiteral("total:") + app.TransTotal +
             QStringLiteral("qty") + app.TransQty);
    const auto pulses = static_cast<int>(std::max(0.0, std::min(numericValue(app.CoinPulse), 1e6)));
    const Outbox::Submitted charged =
        backOffice_.AddTrans(bcode, app.TransTotal, app.TransQty, pulses, ticketsMayCredit);
    return playCharged(charged.row, bcode);
}

// The journal has settled the play's charge; the screen and the coin-up follow what
// it says, and nothing else.
bool MainScreen::playCharged(const Movement& row, const QString& bcode)
{
    if (row.id == 0) {
        // Nothing could be written, so nothing was charged; the reader is out of
        // service until its store works again.
        DebugMsg(QStringLiteral("play not charged: the journal cannot be written"));
        Show_PleaseWait();
        return true;
    }
    if (row.step == movement::CoinOwed) {
        CoinUps::givePaidLater(750, settings_, backOffice_, row.id);
        backOffice_.GetBalance(bcode);
        Show_ThankYou();
        return true;
    }
    if (row.answer == movement::Refused) {
        DebugMsg(QStringLiteral("play refused by the back office"));
        Show_AddMore();
        return true;
    }
    // Charged or not, the back office has not said: no coin-up on the reader's own
    // word beyond the offline allowance. If the charge is confirmed later, the coin is
    // given then.
    DebugMsg(QStringLiteral("play %1 not confirmed by the back office; no coin-up").arg(row.id));
    Show_NotConnected();
    return true;
}

void MainScreen::movementAnswered(qint64 id)
{
    const Movement row = backOffice_.outbox().movement(id);
    if (row.kind != movement::Play || row.step != movement::CoinOwed || CoinUps::onItsWay(backOffice_, id) || !gameLinesReady_ ||
        closed_)
        return;
    JournalMsg(QStringLiteral("journal: play %1 (card %2, %3) confirmed after its read; its coin-up is given now")
                   .arg(id)
                   .arg(row.card, row.amount),
               LogPriority::Warning);
    CoinUps::givePaidLater(750, settings_, backOffice_, id);
}

void MainScreen::CollectRead(const QString& card)
{
    Settings& app = settings_;
    app.SwipedBarcode = card;
    const QString bcode = app.SwipedBarcode;
    DebugMsg(QStringLiteral("GotBarcode"));
    const BackOffice::CardAnswer answer = backOffice_.GetBalanceAndDisableETicket(bcode);
    if (answer.errorCode == HttpUnreachable)
        notConnectedSoon();
    DebugMsg(QStringLiteral("GetBalanceandDisableETicket has been called "));
    DebugMsg(QStringLiteral("AppDisableETicket:") + app.DisableETicket.get());
    DebugMsg(QStringLiteral("App.LiveCard:") + app.LiveCard);

    switch (payout_.collect(bcode, answer)) {
    case TicketPayout::Collect::LookUpFailed:
        // Not known whether this card may have them: they stay held, and the collect
        // screen comes back for another swipe.
        DebugMsg(QStringLiteral("collect: no answer for the card; the tickets stay held"));
        Show_PleaseWait();
        return;
    case TicketPayout::Collect::CardRefused:
        // The tickets stay for a card that may have them.
        DebugMsg(QStringLiteral("no active card confirmed or Eticket disabled"));
        if (answer.disableETicket == QLatin1String("1"))
            Show_CardNotValid();
        else
            Show_PleaseWait();
        DebugMsg(QStringLiteral("returning"));
        return;
    case TicketPayout::Collect::Taken:
        break;
    }
    DebugMsg(QStringLiteral("ETicketBarcode:") + app.ETicketBarcode.get());
    if (kiosk_) {
        kiosk_->pleaseWait();
    } else {
        Show_Main();
        callLater(50, &APA102::RainbowCycle, this);
    }
}

bool MainScreen::gameLinesReady()
{
    if (!gameLinesReady_)
        DebugMsg(QStringLiteral("no coin-up: the game's GPIO lines were not set up"));
    return gameLinesReady_;
}

void MainScreen::CommonEnd()
{
    // Tickets the coming game wins wait for a swipe instead of going to this card.
    if (settings_.SwipeToCollect)
        settings_.UnbindCards();
    Finish();
}

// ---------------------------------------------------------------- coin-up

void MainScreen::coinUpLater(int ms)
{
    // The settings record and the back office live as long as the reader; the screen
    // may be gone by then.
    QObject* lifetime = &backOffice_;
    callLater(ms, [&settings = settings_, lifetime] { CoinUp(settings, lifetime); }, lifetime);
}

void MainScreen::CoinUp()
{
    CoinUp(settings_, &backOffice_);
}

void MainScreen::CoinUp(Settings& settings, QObject* lifetime)
{
    CoinUps::giveFree(settings, lifetime);
}

// ---------------------------------------------------------------- screens

void MainScreen::clearCoreFlags()
{
    Settings& app = settings_;
    app.Showing_Main = false;
    app.Showing_AddMore = false;
    app.Showing_CheckBalance = false;
    app.Showing_Congrats = false;
    app.Showing_ThankYou = false;
    app.Showing_YouHave = false;
    app.Showing_PleaseWait = false;
    app.Showing_SwipeToCollect = false;
    app.Showing_OutOfOrder = false;
    app.Showing_Multiplier = false;
}

void MainScreen::enableInput()
{
    view_.setInputEnabled(true);
    view_.clearCardField();
}

void MainScreen::disableInput()
{
    view_.setInputEnabled(false);
}

void MainScreen::setBackdrop(const QString& pictureName)
{
    backdropName_ = pictureName;
    view_.setBackdrop(pictureName);
}

void MainScreen::show(const ScreenRow& row)
{
    if (row.endsCongrats)
        CongratsTimer.stop();
    clearCoreFlags();
    if (row.leavesFreePlay)
        settings_.Showing_FreePlay = false;
    if (row.effect)
        callLater(row.effectDelayMs, row.effect, this);
    settings_.*row.flag = true;
    if (row.input == ScreenRow::Input::Disable)
        disableInput();
    else if (row.input == ScreenRow::Input::Enable)
        enableInput();
    // The backdrop first: hiding the attract page paints the screen behind it.
    setBackdrop(QString::fromLatin1(row.picture));
    setAttractVisible(false);
    if (row.timer)
        (this->*row.timer).start(row.timerMode);
    if (row.freshCardField) {
        view_.reshowCardField();
        enableInput();
    }
}

void MainScreen::Show_AddMore() { show(kAddMore); }
void MainScreen::Show_CardNotValid() { show(kCardNotValid); }
void MainScreen::Show_CheckBalance() { show(kCheckBalance); }
void MainScreen::Show_FreePlay() { show(kFreePlay); }
void MainScreen::Show_NotConnected() { show(kNotConnected); }
void MainScreen::Show_OutOfOrder() { show(kOutOfOrder); }
void MainScreen::Show_PleaseWait() { show(kPleaseWait); }
void MainScreen::Show_SwipeToCollect() { show(kSwipeToCollect); }
void MainScreen::Show_YouHave() { show(kYouHave); }

void MainScreen::Show_Congrats()
{
    Settings& app = settings_;
    // Tickets counted meanwhile do not interrupt these screens.
    if (app.Showing_ThankYou || app.Showing_AddMore || app.Showing_PleaseWait)
        return;
    const bool main = app.Showing_Main;
    const bool congrats = app.Showing_Congrats;
    clearCoreFlags();
    app.Showing_Main = main;
    app.Showing_Congrats = congrats;
    if (!app.Showing_Congrats) {
        app.Showing_Main = false;
        app.Showing_Congrats = true;
        setBackdrop(app.DisableETicket.get() != QLatin1String("0") ? QStringLiteral("Tickets_Disabled")
                                                                   : QStringLiteral("Congratulations_You_Won"));
        setAttractVisible(false);
    } else {
        Refresh_Congrats();
    }
    CongratsTimer.start(Timer::Mode::Single);
}

void MainScreen::Show_Main()
{
    Settings& app = settings_;
    // Tickets wait for a collect swipe: whatever screen ends now (an older timer,
    // the status loop) must not leave the customer without the collect screen.
    if (payout_.collectPending()) {
        Show_SwipeToCollect();
        return;
    }
    DebugMsg(QStringLiteral("Method ShowMain called") + QLatin1Char('\r') + QStringLiteral("Device_ID=") +
             app.Device_Id + QStringLiteral("Location_ID= ") + app.Location_Id);
    clearCoreFlags();
    app.Showing_FreePlay = false;
    app.Showing_Main = true;
    const bool courtesy = app.FreeCoinUps > 0;
    setBackdrop(courtesy ? QStringLiteral("Courtesy_Plays") : QStringLiteral("CardReader_Background_Main"));
    // The attract page covers the main screen unless courtesy plays are waiting.
    setAttractVisible(!courtesy);
    enableInput();
    Finish();
    if (kiosk_)
        kiosk_->mainShown();
}

void MainScreen::Show_ThankYou()
{
    Settings& app = settings_;
    const bool showing = app.Showing_ThankYou;
    clearCoreFlags();
    app.Showing_ThankYou = showing;
    if (!showing) {
        app.Showing_ThankYou = true;
        setBackdrop(QStringLiteral("Thank_You_You_Have"));
        setAttractVisible(false);
    } else {
        Refresh_ThankYou();
    }
    ThankYouTimer.start(Timer::Mode::Single);
}

void MainScreen::Refresh_Congrats()
{
    view_.refreshBand(ScreenView::Band::Congrats);
}

void MainScreen::Refresh_ThankYou()
{
    view_.refreshBand(ScreenView::Band::ThankYou);
}

// ---------------------------------------------------------------- attract page

void MainScreen::setAttractVisible(bool visible)
{
    const bool hiding = attractVisible_ && !visible;
    if (visible && !attractVisible_)
        ++attractShowings_;
    attractVisible_ = visible;
    view_.setAttractVisible(visible);
    if (hiding && attractLoaded_ && attractShowings_ >= kAttractShowingsPerPage && view_.renewAttractPage()) {
        // The fresh page's load reports its title again: as at the window's opening,
        // that is the load's one change, not a touch.
        attractLoaded_ = false;
        PageChangeEventCount = 0;
        DebugMsg(QStringLiteral("attract page loaded afresh"));
    }
}

void MainScreen::AttractHTMLViewer_LoadFinished()
{
    if (!attractLoaded_)
        attractShowings_ = 0;
    attractLoaded_ = true;
    if (PageChangeEventCount == 0)
        PageChangeEventCount = 1;
}

void MainScreen::AttractHTMLViewer_TitleChanged(const QString& title)
{
    // The same title reported again is no change.
    if (title == attractTitle_)
        return;
    attractTitle_ = title;
    if (!attractLoaded_) {
        PageChangeEventCount = 1;
        return;
    }
    ++PageChangeEventCount;
    if (PageChangeEventCount > 1)
        Show_CheckBalance();
}

// ---------------------------------------------------------------- screen timers

void MainScreen::AddMoreTimer_Action()
{
    settings_.Showing_AddMore = false;
    callLater(1500, &APA102::RainbowCycle, this);
    AddMoreTimer.stop();
    DebugMsg(QStringLiteral("Method AddMoreTimer called Show_Main"));
    Show_Main();
}

void MainScreen::ThankYouTimer_Action()
{
    settings_.Showing_ThankYou = false;
    ThankYouTimer.stop();
    if (settings_.Showing_Congrats)
        return;
    DebugMsg(QStringLiteral("Method ThankYouTimer Show_Main"));
    Show_Main();
}

void MainScreen::CheckBalanceTimer_Action()
{
    settings_.Showing_CheckBalance = false;
    CheckBalanceTimer.stop();
    DebugMsg(QStringLiteral("Method CheckBalanceTimer Show_Main"));
    Show_Main();
}

void MainScreen::YouHaveTimer_Action()
{
    Settings& app = settings_;
    // The balances shown are wiped so no later paint can show them.
    app.CardBalance = QStringLiteral("0");
    app.ETicketBalanceCheckAmount = QStringLiteral("0");
    app.Showing_YouHave = false;
    if (app.SwipeToCollect)
        app.UnbindCards();
    YouHaveTimer.stop();
    DebugMsg(QStringLiteral("Method YouHaveTimer Show_Main"));
    Show_Main();
}

void MainScreen::NotConnectedTimer2_Action()
{
    ++probing_;
    const bool connected = backOffice_.IsConnected();
    --probing_;
    if (restartAfterProbe_) {
        restartAfterProbe_ = false;
        NotConnectedTimer2.stop();
        view_.restartReader();
        return;
    }
    if (connected) {
        settings_.Showing_NotConnected = false;
        NotConnectedTimer2.stop();
        DebugMsg(QStringLiteral("Method NotConnected2 Timer called Show_Main"));
        Show_Main();
        return;
    }
    commands_.ResetNetwork();
}

// Where a customer goes after PleaseWait or CardNotValid: back to collecting when a
// swipe-to-collect card was not live, else the main screen.
void MainScreen::PleaseWaitTimer_Action()
{
    Settings& app = settings_;
    app.Showing_PleaseWait = false;
    const bool ticketsWaiting = app.SwipeToCollect && app.ETicketBalance.get() != QLatin1String("0");
    callLater(1500, ticketsWaiting ? &APA102::YellowFlash : &APA102::RainbowCycle, this);
    PleaseWaitTimer.stop();
    DebugMsg(QStringLiteral("Method PleaseWaitTimer event fired"));
    backToCollectOrMain();
}

// Both refusal screens end the same way (and say so with the same lines).
void MainScreen::backToCollectOrMain()
{
    if (settings_.LiveCard == QLatin1String("0") && settings_.SwipeToCollect) {
        DebugMsg(QStringLiteral("Method PleaseWaitTimer ShowingSwipetoCollect"));
        Show_SwipeToCollect();
    } else {
        DebugMsg(QStringLiteral("Method PleaseWaitTimer Showed main"));
        Show_Main();
    }
}

void MainScreen::CardNotValidTimer_Action()
{
    settings_.Showing_CardNotValid = false;
    CardNotValidTimer.stop();
    DebugMsg(QStringLiteral("Method CardNotValidTimer Show_Main"));
    backToCollectOrMain();
}

// ---------------------------------------------------------------- heap

void MainScreen::HeapTrimTimer_Action()
{
    // Handing the heap back locks each malloc arena in turn. The coin line's pulses run
    // at real-time priority on the pulse thread, and the counting task times the
    // notches: neither may wait on that lock between two edges, so the heap is left
    // alone while either runs, until the next minute. Both are started from this
    // thread, so neither starts while it is being handed back.
    if (PulseEngine::instance().pending() > 0 || UITask.isRunning())
        return;
    releaseHeap();
}

// ---------------------------------------------------------------- status loop

void MainScreen::MainStatusCheckTimer_Action()
{
    Settings& app = settings_;
    DebugMsg(QStringLiteral("Main Status Loop called"));
    if (app.MainStatusLoopAPISkips == 0) {
        DebugMsg(QStringLiteral("Device API looked at"));
        backOffice_.DeviceStatusAPI(app.Device_Id);
    } else {
        DebugMsg(QStringLiteral("Device API not looked at"));
        if (app.MainStatusLoopAPISkips > 1)
            --app.MainStatusLoopAPISkips;
        else
            app.MainStatusLoopAPISkips = 0;
    }

    bool transition = false;
    if (app.OutOfOrder) {
        DebugMsg(QStringLiteral("OutofOrder"));
        if (app.Showing_Main || app.Showing_FreePlay) {
            if (kiosk_)
                kiosk_->shutDown();
            Show_OutOfOrder();
            transition = true;
        }
    } else if (app.FreePlay) {
        DebugMsg(QStringLiteral("in FreePlay"));
        if (app.Showing_Main || app.Showing_OutOfOrder) {
            Show_FreePlay();
            transition = true;
        }
    } else if (app.Showing_OutOfOrder || app.Showing_FreePlay) {
        DebugMsg(QStringLiteral("No longer OutofOrder or FreePlay"));
        Show_Main();
        callLater(50, &APA102::RainbowCycle, this);
        transition = true;
    }
    if (!transition)
        return;
    // After a transition the loop falls back to its slow pace.
    view_.repaintNow();
    MainStatusCheckTimer.setPeriod(120000);
    MainStatusCheckTimer.reset();
}

// ---------------------------------------------------------------- ticket counter

void MainScreen::ticketsCounted()
{
    Show_Congrats();
}

void MainScreen::showSwipeToCollect()
{
    Show_SwipeToCollect();
}

void MainScreen::kioskTransfer()
{
    ElautTransfer();
}

void MainScreen::countingStarted(bool orange)
{
    (orange ? &APA102::OrangeFlash : &APA102::YellowFlash)();
}

void MainScreen::advanceStarted()
{
    APA102::ShutDown();
}

void MainScreen::advanceEnded()
{
    APA102::RainbowCycle();
}

// Four seconds after the last ticket was shown.
void MainScreen::CongratsTimer_Action()
{
    Settings& app = settings_;
    if (app.FreePlay) {
        callLater(1500, &APA102::OrangeSolid, this);
    } else if (!app.SwipeToCollect || app.DisableETicket.get() == QLatin1String("1") ||
               app.ETicketBalance.get() == QLatin1String("0")) {
        callLater(10, &APA102::RainbowCycle, this);
    }
    // else tickets wait for a collect swipe and the counting effect stays on.
    app.Showing_Congrats = false;
    CongratsTimer.stop();
    if (app.OutOfOrder) {
        Show_OutOfOrder();
    } else if (!app.FreePlay) {
        DebugMsg(QStringLiteral("Method CongratsTimer called Show_Main"));
        if (kiosk_) {
            DebugMsg(QStringLiteral("Congrats setting running EmulateCountTickets"));
            EmulateCountTickets();
        }
        Show_Main();
    } else {
        Show_FreePlay();
    }
}

// ---------------------------------------------------------------- kiosk link

KioskSession* MainScreen::kiosk()
{
    return kiosk_ ? &kiosk_->session() : nullptr;
}

void MainScreen::ElautKioskStart()
{
    if (kiosk_)
        kiosk_->start();
}

void MainScreen::ElautKioskShutDown()
{
    if (kiosk_)
        kiosk_->shutDown();
}

void MainScreen::ElautPleaseWait()
{
    if (kiosk_)
        kiosk_->pleaseWait();
}

void MainScreen::ElautTransfer()
{
    if (kiosk_)
        kiosk_->transfer();
}

bool MainScreen::kioskStillAdding()
{
    return kiosk_ && kiosk_->stillAdding();
}

void MainScreen::setKioskStillAdding(bool on)
{
    if (kiosk_)
        kiosk_->setStillAdding(on);
}

QString MainScreen::kioskGetPoints(const QString& balanceBefore)
{
    return kiosk_ ? kiosk_->getPoints(balanceBefore) : balanceBefore;
}

void MainScreen::setKioskPointsPoll(bool on)
{
    ElautGetPointsTimer.setMode(on ? Timer::Mode::Multiple : Timer::Mode::Off);
}

}  // namespace pellindrow
