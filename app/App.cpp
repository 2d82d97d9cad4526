#include "app/App.h"

#include "base/Clock.h"
#include "app/AppUpdate.h"
#include "base/Log.h"
#include "base/ServiceNotify.h"
#include "game_io/GameLines.h"
#include "lighting/APA102.h"
#include "screens/AttractPage.h"
#include "screens/MainWindow.h"
#include "screens/WaitingWindows.h"
#include "screens/Windows.h"

namespace pellindrow {
namespace {
App* theApp = nullptr;
}

App::App(SettingsFile cfg, QObject* parent)
    : QObject(parent),
      Settings(std::move(cfg)),
      commands_(std::make_unique<SystemCommands>(*this)),
      backOffice_(std::make_unique<BackOffice>(*this)),
      onOutOfService(backOffice_->onOutOfService)
{
    Q_ASSERT(!theApp);
    theApp = this;
    setLogSink([this](const QString& message) {
        if (MainWindow* main = Windows::mainWindow())
            main->log().append(message);
        emit debugLine(message);
    });
    // By default the out-of-order screen comes up at once on the open main window.
    onOutOfService = [] {
        if (MainWindow* main = Windows::mainWindow())
            main->Show_OutOfOrder();
    };
    Windows::setMainWindowClosedHandler([this] { emit mainWindowClosed(); });
}

App::~App()
{
    backOffice_.reset();  // stops the outbox's sender before anything it reports to goes
    CloseMainWindow();
    ClosePleaseWaitWindow();
    CloseNotConnectedWindow();
    Windows::setMainWindowClosedHandler({});
    setLogSink({});
    if (theApp == this)
        theApp = nullptr;
}

App& App::instance()
{
    Q_ASSERT(theApp);
    return *theApp;
}

bool App::exists()
{
    return theApp != nullptr;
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

void App::DebugMsg(const QString& message)
{
    pellindrow::DebugMsg(message);
}

// ---------------------------------------------------------------- forwarding

void App::GetBalanceAndDisableETicket(const QString& bcode)
{
    if (backOffice_->GetBalanceAndDisableETicket(bcode) != HttpUnreachable)
        return;
    // The customer sees the outcome of this read first; the not-connected screen
    // follows a moment later, whatever is showing then.
    callLater(3000, [] {
        if (MainWindow* main = Windows::mainWindow())
            main->Show_NotConnected();
    }, this);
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
    return Windows::ShowMainWindow();
}

void App::ShowPleaseWaitWindow()
{
    Windows::ShowPleaseWaitWindow();
}

void App::HidePleaseWaitWindow()
{
    Windows::HidePleaseWaitWindow();
}

void App::ShowNotConnectedWindow()
{
    Windows::ShowNotConnectedWindow([this] { NotConnectedRetry(); });
}

void App::CloseMainWindow()
{
    Windows::CloseMainWindow();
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

}  // namespace pellindrow
