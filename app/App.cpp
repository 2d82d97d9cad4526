#include "app/App.h"

#include "app/AppUpdate.h"
#include "base/Clock.h"
#include "base/ServiceNotify.h"
#include "base/SystemJournal.h"
#include "base/TextValues.h"
#include "game_io/GameLines.h"
#include "lighting/APA102.h"
#include "screens/CoinUps.h"
#include "operator/AdminOptionsWindow.h"
#include "operator/EmployeeOptionsWindow.h"
#include "screens/AttractPage.h"
#include "screens/MainWindow.h"
#include "screens/WaitingWindows.h"
#include "screens/Windows.h"

#include <QApplication>
#include <QCoreApplication>

#include <algorithm>

namespace pellindrow {
namespace {
// The log sink is the process's, so one application object at a time.
App* theApp = nullptr;
}

App::App(SettingsFile settingsFile, QObject* parent)
    : QObject(parent),
      Settings(std::move(settingsFile)),
      commands_(std::make_unique<SystemCommands>(*this)),
      backOffice_(std::make_unique<BackOffice>(*this))
{
    Q_ASSERT(!theApp);
    theApp = this;
    installLogSink(this);
    // A full outbox takes the game out of service at once, on the open main window.
    connect(backOffice_.get(), &BackOffice::outOfService, this, [] {
        if (MainWindow* main = Windows::mainWindow())
            main->Show_OutOfOrder();
    });
    // Closing the main window from the keyboard (Escape) ends the program when no other
    // reader window is left, so a technician is not left with an invisible reader still
    // holding the game's lines. Checked a moment later: a restart closes the main window
    // and opens the next one itself. It ends as a service stop does, so the coin-up on
    // the line is given whole and those given are written down before the process goes.
    connect(this, &App::mainWindowClosed, this, [this] {
        callLater(0, [this] {
            const auto windows = QApplication::topLevelWidgets();
            if (std::none_of(windows.begin(), windows.end(), [](QWidget* w) { return w->isVisible(); }))
                Stop();
        }, this);
    });
}

App::~App()
{
    backOffice_.reset();  // stops the outbox's sender before anything it reports to goes
    CloseMainWindow();
    ClosePleaseWaitWindow();
    CloseNotConnectedWindow();
    AdminOptionsWindow::closeWindow();
    EmployeeOptionsWindow::closeWindow();
    installLogSink(nullptr);
    if (theApp == this)
        theApp = nullptr;
}

void App::showLogLine(const QString& message)
{
    if (MainWindow* main = Windows::mainWindow())
        main->log().append(message);
    emit debugLine(message);
}

// ---------------------------------------------------------------- lifecycle

void App::Open()
{
    SudoRemove();
    KillPythonAPA102Scripts();
    APA102::Init(file.ledScriptDir());
    Startup();
}

void App::Startup()
{
    BeenThruStartup = false;
    ShowPleaseWaitWindow();
    if (IsBeingUpdated)
        IsBeingUpdated = false;
    if (!IsConnected()) {
        HidePleaseWaitWindow();
        ShowNotConnectedWindow();
        return;
    }
    // An update window that opened while the probe waited keeps the screen.
    if (IsBeingUpdated)
        return;
    if (GetConfiguration(file.deviceCodeOrBoard()) != QLatin1String("1")) {
        // Without a configuration the reader cannot serve: keep retrying like a
        // missing network, so a device registered later comes up by itself.
        DebugMsg(QStringLiteral("configuration request not accepted by the back office"));
        HidePleaseWaitWindow();
        ShowNotConnectedWindow();
        return;
    }
    BeenThruStartup = true;
    Main();
}

void App::Main()
{
    APA102::StopReset();
    // Keeps the please-wait picture up for 4 s while the board settles; no window
    // events are handled meanwhile.
    Clock::instance().waitTicks(240);
    WriteVersion();
    APA102::RainbowCycle();
    UpdateHTMLPrice();
    CloseNotConnectedWindow();
    ClosePleaseWaitWindow();
    CloseMainWindow();
    ShowMainWindow();
    // The reader is up: this is what confirms a newly installed version.
    Updater::ReaderIsUp(*this);
}

void App::Close()
{
    // Releasing a prepared update starts its installation; under systemd the watchdog
    // is stretched first, as no reader pings until the installer has started the next.
    if (UpdateInitiater)
        ServiceWatchdog::announceHandOver();
    UpdateInitiater.reset();
    APA102::StopReset();
}

void App::NotConnectedRetry()
{
    if (!IsConnected()) {
        ResetNetwork();
        return;
    }
    if (NotConnectedWindow* window = notConnectedWindow())
        window->NotConnectedTimer.stop();
    if (BeenThruStartup)
        Main();
    else
        Startup();
}

void App::CheckForUpdate()
{
    Updater::CheckForUpdate(*this);
}

void App::Stop()
{
    if (stopping_)
        return;
    stopping_ = true;
    JournalMsg(QStringLiteral("stop asked: the coin-up on the line is finished first"), LogPriority::Info);
    // The window goes first: no card is read any more, and a ticket count ends at its
    // next notch (the notch on the line is given whole).
    CloseMainWindow();
    // Within systemd's stop time-out (90 s): a train of at most a minute, then up to
    // 10 s for the store to take the coin-ups given.
    const CoinUps::StopOutcome left = CoinUps::finishForStop(*backOffice_, 60000, 10000);
    if (left.notBegun > 0)
        JournalMsg(QStringLiteral("stop: %1 coin-up(s) not begun stay owed for the next start").arg(left.notBegun),
                   LogPriority::Warning);
    if (left.unwritten > 0)
        JournalMsg(QStringLiteral("stop: %1 coin-up(s) given could not be written down; the next start gives them again")
                       .arg(left.unwritten),
                   LogPriority::Warning);
    QCoreApplication::quit();
}

void App::RestartReader()
{
    CloseMainWindow();
    APA102::StopReset();
    Clock::instance().sleepMs(500);
    APA102::ShutDown();
    Startup();
}

void App::DebugMsg(const QString& message)
{
    pellindrow::DebugMsg(message);
}

// ---------------------------------------------------------------- forwarding

Outbox::Submitted App::AddTrans(const QString& bcode, const QString& points, const QString& quantity)
{
    const auto pulses = static_cast<int>(std::max(0.0, std::min(numericValue(CoinPulse), 1e6)));
    return backOffice_->AddTrans(bcode, points, quantity, pulses, DisableETicket.get() == QLatin1String("0"));
}

void App::SetUpGPIO()
{
    GameLines::SetUpGPIO(*this);
}

void App::GameOff()
{
    GameLines::GameOff(*this);
}

void App::UpdateHTMLPrice()
{
    pellindrow::UpdateHTMLPrice(*this);
}

// ---------------------------------------------------------------- windows

MainWindow* App::mainWindow() const
{
    return Windows::mainWindow();
}

PleaseWaitWindow* App::pleaseWaitWindow() const
{
    return Windows::pleaseWaitWindow();
}

NotConnectedWindow* App::notConnectedWindow() const
{
    return Windows::notConnectedWindow();
}

MainWindow* App::ShowMainWindow()
{
    return Windows::ShowMainWindow([this] {
        auto* window = new MainWindow(*this, *backOffice_, *commands_);
        connect(window, &MainWindow::staffMenuRequested, this, &App::OpenStaffMenu);
        connect(window, &MainWindow::restartRequested, this, &App::RestartReader);
        connect(window, &MainWindow::closeRequested, this, &App::CloseMainWindow);
        return window;
    });
}

void App::ShowPleaseWaitWindow()
{
    Windows::ShowPleaseWaitWindow(*this);
}

void App::HidePleaseWaitWindow()
{
    Windows::HidePleaseWaitWindow();
}

void App::ShowNotConnectedWindow()
{
    NotConnectedWindow* window = Windows::ShowNotConnectedWindow(*this);
    connect(window, &NotConnectedWindow::retry, this, &App::NotConnectedRetry, Qt::UniqueConnection);
}

void App::CloseMainWindow()
{
    if (Windows::CloseMainWindow())
        emit mainWindowClosed();
}

void App::ClosePleaseWaitWindow()
{
    Windows::ClosePleaseWaitWindow();
}

void App::CloseNotConnectedWindow()
{
    Windows::CloseNotConnectedWindow();
}

void App::PlaceTopLeft(QWidget* window)
{
    Windows::PlaceTopLeft(window);
}

// ---------------------------------------------------------------- staff menus

void App::OpenStaffMenu(ScreenView::StaffMenu menu)
{
    if (menu == ScreenView::StaffMenu::Administrator)
        ShowAdminOptions();
    else
        ShowEmployeeOptions();
}

void App::connectMenu(OperatorWindow* menu)
{
    connect(menu, &OperatorWindow::restartRequested, this, &App::RestartReader, Qt::UniqueConnection);
    connect(menu, &OperatorWindow::statusLoopHandOver, this, &App::HandOverToStatusLoop, Qt::UniqueConnection);
}

AdminOptionsWindow* App::ShowAdminOptions()
{
    AdminOptionsWindow* menu = AdminOptionsWindow::showWindow(*this, *backOffice_, *commands_);
    connectMenu(menu);
    connect(menu, &AdminOptionsWindow::updateCheckRequested, this, &App::CheckForUpdate, Qt::UniqueConnection);
    connect(menu, &AdminOptionsWindow::employeeMenuRequested, this, &App::ShowEmployeeOptions, Qt::UniqueConnection);
    return menu;
}

EmployeeOptionsWindow* App::ShowEmployeeOptions()
{
    EmployeeOptionsWindow* menu = EmployeeOptionsWindow::showWindow(*this, *backOffice_, *commands_);
    connectMenu(menu);
    connect(menu, &EmployeeOptionsWindow::playRequested, this, &App::Main, Qt::UniqueConnection);
    connect(menu, &EmployeeOptionsWindow::ticketAdvanceRequested, this, &App::TicketAdvanceFromMenu,
            Qt::UniqueConnection);
    return menu;
}

void App::HandOverToStatusLoop()
{
    MainStatusLoopAPISkips = 3;
    if (MainWindow* main = ShowMainWindow()) {
        main->MainStatusCheckTimer.setPeriod(500);
        main->MainStatusCheckTimer.reset();
    }
}

void App::TicketAdvanceFromMenu()
{
    ShowMainWindow();
    callLater(
        1000,
        [this] {
            if (MainWindow* main = mainWindow())
                main->RecoveryTicketAdvance();
        },
        this);
}

}  // namespace pellindrow
