#pragma once
// What the main window does, without its widgets: the screens and their flags and
// timers, the decision procedure for a card read, the status loop and the attract
// page's touches; the ticket counting and payout are its TicketCounter's. It shows what it decides through a
// ScreenView, so all of it runs and is tested without a window or a browser.
//
// Main thread unless a comment says otherwise.

#include "base/Clock.h"
#include "base/DiagnosticLog.h"
#include "base/Task.h"
#include "game_io/TicketCounter.h"
#include "kiosk/ElautLine.h"
#include "screens/ScreenView.h"
#include "screens/TicketPayout.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>

namespace pellindrow {

class BackOffice;
class KioskFlow;
class KioskSession;
class Settings;
class SystemCommands;

class MainScreen : public QObject, private TicketCounter::Host, private TicketPayout::Host {
    Q_OBJECT
    // First, so the members below can be built from them.
    Settings& settings_;
    BackOffice& backOffice_;
    SystemCommands& commands_;
    ScreenView& view_;
    // Who gets the tickets and whether they may have them, and their payout.
    TicketPayout payout_;
    // The game's ticket dispenser stand-in: the counting task and its timers.
    TicketCounter counter_;

public:
    // `makeKioskLine` makes the kiosk's serial line for a device path (the USB adapter
    // on a board; tests put a simulated machine behind it).
    MainScreen(Settings& settings, BackOffice& backOffice, SystemCommands& commands, ScreenView& view,
               ElautLineMaker makeKioskLine = makeSerialElautLine, QObject* parent = nullptr);
    ~MainScreen() override;

    // The logic of the window's opening (after the window has placed itself): the
    // game's lines, the timers, and the first screen.
    void Open();
    // The logic of the window's closing: timers stopped, the counting task ended.
    void Close();

    // ---- Screens ----
    void Show_AddMore();
    void Show_CardNotValid();
    void Show_CheckBalance();
    void Show_Congrats();
    void Show_FreePlay();
    void Show_Main();
    void Show_NotConnected();
    void Show_OutOfOrder();
    void Show_PleaseWait();
    void Show_SwipeToCollect();
    void Show_ThankYou();
    void Show_YouHave();
    void Refresh_Congrats();
    void Refresh_ThankYou();

    // ---- Card flow ----
    // The end of a card read: the decision procedure for the text in the card field.
    void EnterPressedButton_Action();

    // ---- Game lines ----
    // One coin-up: the coin line is pulsed on the pulse thread, the LED feedback is
    // scheduled here. Callers defer it by 750 ms. It needs nothing of the window, so a
    // coin-up that was paid for is given even when the window closes before it is due.
    // `lifetime` is an object that lives as long as `settings` (its feedback is dropped
    // once it is gone).
    static void CoinUp(Settings& settings, QObject* lifetime);
    void CoinUp();

    // ---- Ticket counting and payout (the window's names for the counter's) ----
    TicketCounter& ticketCounter() { return counter_; }
    TicketPayout& ticketPayout() { return payout_; }
    bool PulseNotch() { return counter_.PulseNotch(); }
    static bool PulseNotch(double periodMs) { return TicketCounter::PulseNotch(periodMs); }
    void EmulateCountTickets() { counter_.EmulateCountTickets(); }
    void RecoveryTicketAdvance() { counter_.RecoveryTicketAdvance(); }

    // ---- Kiosk link (game class "5") ----
    void ElautKioskStart();
    void ElautKioskShutDown();
    void ElautPleaseWait();
    void ElautTransfer();
    // The kiosk session; null when the reader is not a kiosk.
    KioskSession* kiosk();

    // ---- Attract page ----
    // Its title changed (AttractHTMLViewer's TitleChanged).
    void AttractHTMLViewer_TitleChanged(const QString& title);
    // Its first load has finished: every title it reported meanwhile was that load's
    // one change.
    void AttractHTMLViewer_LoadFinished();
    // Title changes of the attract page since this screen was created, or since the
    // page was last loaded afresh.
    int PageChangeEventCount = 0;
    // The browser engine keeps a few kilobytes in the page's process every time the view
    // is hidden and shown again, and never hands them back: a busy game would lose
    // megabytes a day. After this many showings the page is loaded afresh, in a new
    // process, the next time a screen hides it.
    static constexpr int kAttractShowingsPerPage = 100;

    // The picture on the backdrop now (by its name, without orientation suffix).
    QString backdropName() const { return backdropName_; }
    DiagnosticLog& log() { return log_; }

    // ---- Timers (all created enabled with mode off) ----
    Timer AddMoreTimer{1700, this};
    Timer ThankYouTimer{4000, this};
    Timer CheckBalanceTimer{8000, this};
    Timer YouHaveTimer{3000, this};
    Timer CardNotValidTimer{1700, this};
    Timer PleaseWaitTimer{1700, this};
    Timer NotConnectedTimer2{15000, this};
    Timer CongratsTimer{4000, this};
    Timer& CheckingForTicketsTimer = counter_.CheckingForTicketsTimer;
    Timer& ETicketPayoutTimer = counter_.ETicketPayoutTimer;
    Timer MainStatusCheckTimer{120000, this};
    Timer ElautEnableTimer{1000, this};
    Timer ElautGetPointsTimer{5000, this};
    // Hands the reader's free heap back to the system while the window is open.
    static constexpr int kHeapTrimPeriodMs = 60000;
    Timer HeapTrimTimer{kHeapTrimPeriodMs, this};
    // What hands it back (releaseFreeHeap; tests count the calls instead).
    std::function<void()> releaseHeap;

    // The ticket-counting task.
    Task& UITask = counter_.UITask;

    // ---- Timer actions ----
    void AddMoreTimer_Action();
    void ThankYouTimer_Action();
    void CheckBalanceTimer_Action();
    void YouHaveTimer_Action();
    void CardNotValidTimer_Action();
    void PleaseWaitTimer_Action();
    void NotConnectedTimer2_Action();
    void CongratsTimer_Action();
    void CheckingForTicketsTimer_Action() { counter_.CheckingForTicketsTimer_Action(); }
    void ETicketPayoutTimer_Action() { counter_.ETicketPayoutTimer_Action(); }
    void MainStatusCheckTimer_Action();
    void HeapTrimTimer_Action();

    // One row of the screen table (see MainScreen.cpp).
    struct ScreenRow;

private:
    friend class KioskFlow;

    // Puts up one screen of the table: flags, picture, input, attract page, timer, LED.
    void show(const ScreenRow& row);

    // A free coin-up `ms` from now; it outlives this screen (see CoinUp).
    void coinUpLater(int ms);

    // Card flow steps.
    bool StaffCardCheck(const QString& card);
    void OutOfOrderRead();
    void FreePlayRead();
    void CheckBalanceRead(const QString& card);
    bool PlayRead(const QString& card);
    void CollectRead(const QString& card);
    void CommonEnd();
    void backToCollectOrMain();
    // False (with a diagnostic line) when the opening could not set up the game's lines.
    bool gameLinesReady();
    void Finish();
    // A card operation found the back office unreachable: the customer sees the
    // outcome of this read first, the not-connected screen a moment later.
    void notConnectedSoon();

    void clearCoreFlags();
    void enableInput();
    void disableInput();
    void setBackdrop(const QString& pictureName);
    // Shows or hides the attract page, and loads it afresh when it is hidden after
    // kAttractShowingsPerPage showings.
    void setAttractVisible(bool visible);

    // A play's charge settled as `row` says: the coin-up, the screen.
    bool playCharged(const Movement& row, const QString& bcode);
    // The journal's answer for a row moved on after its read (Outbox::movementAnswered).
    void movementAnswered(qint64 id);

    // TicketCounter::Host.
    void ticketsCounted() override;
    void countingStarted(bool orange) override;
    void advanceStarted() override;
    void advanceEnded() override;
    bool kioskStillAdding() override;
    void setKioskStillAdding(bool on) override;
    QString kioskGetPoints(const QString& balanceBefore) override;
    void setKioskPointsPoll(bool on) override;

    // TicketPayout::Host.
    void showSwipeToCollect() override;
    void kioskTransfer() override;

    DiagnosticLog log_;
    ElautLineMaker makeKioskLine_;
    QString backdropName_;
    bool closed_ = false;
    int probing_ = 0;                  // the not-connected screen's probe is running
    bool restartAfterProbe_ = false;   // a card was read during it
    bool gameLinesReady_ = false;  // App.SetUpGPIO succeeded at the opening
    // A kiosk's part of the flow; made at the opening of a kiosk's window, before any
    // count can start, and kept until the counter has stopped (the counting task reads
    // it from its thread).
    std::unique_ptr<KioskFlow> kiosk_;
    bool attractLoaded_ = false;  // the page's first load has finished
    QString attractTitle_;        // the page's title as last reported
    bool attractVisible_ = false;
    int attractShowings_ = 0;     // since the page's load last finished
};

}  // namespace pellindrow
