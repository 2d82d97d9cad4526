#pragma once
// The application object: exists once for the life of the process. It is the settings
// record (the fields of App), owns the back office and the system commands, is the
// diagnostic log's sink, and runs start-up and its windows: it makes every window,
// hands it what it works on, and answers its signals (staff menus, restarts, the
// status loop's hand-over). The names of App's operations stay callable here; each
// forwards to the module that does the work.
//
// Main thread.

#include "base/Log.h"
#include "base/Settings.h"
#include "base/SystemCommands.h"
#include "backoffice/BackOffice.h"
#include "screens/ScreenView.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QWidget;

namespace pellindrow {

class AdminOptionsWindow;
class EmployeeOptionsWindow;
class MainWindow;
class OperatorWindow;
class PleaseWaitWindow;
class NotConnectedWindow;

class App : public QObject, public Settings, private LogSink {
    Q_OBJECT
    // First, so that the forwarding members below can refer into them.
    std::unique_ptr<SystemCommands> commands_;
    std::unique_ptr<BackOffice> backOffice_;

public:
    explicit App(SettingsFile settingsFile, QObject* parent = nullptr);
    ~App() override;

    // A prepared update; released on close, which starts its installation.
    std::shared_ptr<QObject> UpdateInitiater;

    BackOffice& backOffice() { return *backOffice_; }
    SystemCommands& commands() { return *commands_; }
    Outbox& outbox() { return backOffice_->outbox(); }

    // ---- Lifecycle ----
    void Open();
    void Startup();
    void Main();
    void Close();
    void CheckForUpdate();
    // Closes the main window (if one is open) and starts the reader over in this
    // process: a restart from the main window or a staff menu.
    void RestartReader();
    // The process is asked to stop (a service stop, a terminal's Ctrl-C): no card is
    // taken any more, the coin-up on the line is pulsed to its end, then the program
    // ends. Coin-ups not yet begun stay owed in the journal for the next start. Closing
    // the main window from the keyboard ends the program the same way. Once only.
    void Stop();

    // ---- Diagnostic log ----
    void DebugMsg(const QString& message);

    // ---- Back office ----
    QString GetConfiguration(const QString& code) { return backOffice_->GetConfiguration(code); }
    void DeviceStatusAPI(const QString& device_id) { backOffice_->DeviceStatusAPI(device_id); }
    void WriteVersion() { backOffice_->WriteVersion(); }
    void GetBalance(const QString& bcode) { backOffice_->GetBalance(bcode); }
    void GetBalanceAndETicket(const QString& bcode) { backOffice_->GetBalanceAndETicket(bcode); }
    BackOffice::CardAnswer GetBalanceAndDisableETicket(const QString& bcode)
    {
        return backOffice_->GetBalanceAndDisableETicket(bcode);
    }
    // A play's charge for a coin-up of App.CoinPulse pulses, its tickets credited as
    // App.DisableETicket says (see BackOffice::AddTrans).
    Outbox::Submitted AddTrans(const QString& bcode, const QString& points, const QString& quantity);
    // E-tickets credited to a card as a journal row of their own (see BackOffice::AddETicket).
    Outbox::Submitted AddETicket(const QString& bcode, const QString& etickets)
    {
        return backOffice_->AddETicket(0, bcode, etickets);
    }
    QString StaffCardLookup(const QString& bcode) { return backOffice_->StaffCardLookup(bcode); }
    QString StaffPermitted(const QString& staff_id, const QString& access_id)
    {
        return backOffice_->StaffPermitted(staff_id, access_id);
    }
    void StaffCardAction(const QString& function, const QString& nofreeplays)
    {
        backOffice_->StaffCardAction(function, nofreeplays);
    }
    void AddCourtesyTrans(const QString& bcode) { backOffice_->AddCourtesyTrans(bcode); }
    HttpReply Send(const QString& url, int timeoutSeconds) { return backOffice_->Send(url, timeoutSeconds); }
    QString Address(const QString& script, const QString& firstValue, const QueryArgs& more = {}) const
    {
        return backOffice_->Address(script, firstValue, more);
    }

    // ---- System commands and network recovery ----
    bool IsConnected() { return backOffice_->IsConnected(); }
    void ResetNetwork() { commands_->ResetNetwork(); }
    void SudoNetworkLog() { commands_->SudoNetworkLog(); }
    void SudoNetworkDown() { commands_->SudoNetworkDown(); }
    void SudoNetworkUp() { commands_->SudoNetworkUp(); }
    void SudoReboot() { commands_->SudoReboot(); }
    void CheckandReset() { commands_->CheckandReset(); }
    void KillPythonAPA102Scripts() { commands_->KillPythonAPA102Scripts(); }
    void SudoRemove() { commands_->SudoRemove(); }
    int RunShell(const QString& commandLine) { return SystemCommands::RunShell(commandLine); }
    // The game's lines: set up the board's GPIO, and leave the coin line at rest.
    void SetUpGPIO();
    void GameOff();
    // The attract page file, rebuilt at every App.Main.
    void UpdateHTMLPrice();

    // ---- Windows (single instances) ----
    MainWindow* mainWindow() const;
    PleaseWaitWindow* pleaseWaitWindow() const;
    NotConnectedWindow* notConnectedWindow() const;
    MainWindow* ShowMainWindow();
    void ShowPleaseWaitWindow();
    void HidePleaseWaitWindow();
    void ShowNotConnectedWindow();
    void CloseMainWindow();
    void ClosePleaseWaitWindow();
    void CloseNotConnectedWindow();
    static void PlaceTopLeft(QWidget* window);

    // ---- Staff menus ----
    // The menu a staff card opens (what the main window asks for).
    void OpenStaffMenu(ScreenView::StaffMenu menu);
    AdminOptionsWindow* ShowAdminOptions();
    EmployeeOptionsWindow* ShowEmployeeOptions();
    // After a menu changed free play or out of order locally: the status loop skips
    // its next three polls, runs every 500 ms until it shows the new screen, and the
    // main window comes back.
    void HandOverToStatusLoop();
    // The employee menu's ticket advance: the main window comes back and gives it a
    // second later (whatever main window is up then; none, none given).
    void TicketAdvanceFromMenu();

signals:
    // Emitted after every line written to the diagnostic log (main thread).
    void debugLine(const QString& message);
    // Emitted after an open main window was closed (main thread).
    void mainWindowClosed();

private:
    // A tick of the not-connected window's retry timer.
    void NotConnectedRetry();
    // The signals every staff menu sends.
    void connectMenu(OperatorWindow* menu);

    // LogSink.
    bool debugLogOn() const override { return Debug; }
    void showLogLine(const QString& message) override;

    bool stopping_ = false;
};

}  // namespace pellindrow
