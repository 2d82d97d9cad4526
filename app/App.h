#pragma once
// The application object: exists once for the life of the process, owns the settings
// record, makes every back-office request and every shell command, and runs start-up.
// Everything here runs on the main thread unless a comment says otherwise.

#include "app/Config.h"
#include "app/Shared.h"

#include <QObject>
#include <QPointer>
#include <QRecursiveMutex>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

namespace pellindrow {

class MainWindow;
class Outbox;
class PleaseWaitWindow;
class NotConnectedWindow;

// What one back-office GET brought back.
struct HttpReply {
    QString body;
    // 0: an answer came; 103: the back office could not be reached at all (name not
    // resolved, connection refused or unreachable); 102: time-out; 100: any other
    // transport failure.
    int errorCode = 0;
    // True when the request provably never reached the server (103, or a time-out
    // while still connecting), so sending it again cannot apply it twice.
    bool neverSent = false;
};

enum HttpError { HttpOk = 0, HttpOtherFailure = 100, HttpTimedOut = 102, HttpUnreachable = 103 };

class App : public QObject {
    Q_OBJECT
public:
    explicit App(Config config, QObject* parent = nullptr);
    ~App() override;

    // The one application object of the process.
    static App& instance();
    static bool exists();

    Config config;

    // ---- Settings record: back-office location and identity ----
    QString WebAddress;
    QString WebPath;
    QString Device_Id = QStringLiteral("11");
    QString Location_Id = QStringLiteral("0");
    QString DeviceDescription = QStringLiteral("Unknown");
    QString VersionNum = QStringLiteral("2.1");

    // ---- Game configuration ----
    // The lock that guards every field the ticket-counting thread shares with the
    // main thread (the Shared<> fields below). Hold it across read-modify-write.
    mutable QRecursiveMutex sharedMutex;  // guards the Shared<> fields
    std::unique_lock<QRecursiveMutex> sharedLock() const { return std::unique_lock(sharedMutex); }

    Shared<QString> GameClass{sharedMutex, QStringLiteral("1")};
    QString Price1_1 = QStringLiteral("1.00");
    QString Price2_1 = QStringLiteral("1.00");
    QString Price3_1 = QStringLiteral("1.00");
    QString Price4_1 = QStringLiteral("1.00");
    QString PriceCode = QStringLiteral("11");
    QString CoinPulse = QStringLiteral("4");
    QString CoinSpeed = QStringLiteral("0");
    bool CoinReverse = false;
    QString TicketSpeed = QStringLiteral("340");
    int EachTicketWorth = 0;
    QString LockoutSec = QStringLiteral("0");
    int Rotate = 0;
    Shared<bool> RandomPayOut{sharedMutex, false};
    bool Multiplier = false;
    bool SwipeToCollect = false;
    bool RevertFree = false;
    Shared<bool> FreePlay{sharedMutex, false};
    bool OutOfOrder = false;
    QString BlinkClass;
    Shared<int> Lenght_PayoutTimer{sharedMutex, 500};
    Shared<int> Lenght_RandomPayoutTimer{sharedMutex, 10000};

    // ---- Working values of the card flow, the ticket payout and the kiosk link ----
    Shared<QString> SwipedBarcode{sharedMutex, QStringLiteral("NOT_BEEN_SWIPED")};
    QString CardBalance = QStringLiteral("0");
    Shared<QString> ETicketBalance{sharedMutex, QStringLiteral("0")};
    QString ETicketBalanceCheckAmount = QStringLiteral("0");
    Shared<QString> ETicketBarcode{sharedMutex, QStringLiteral("NOT_BEEN_SWIPED")};
    Shared<QString> DisableETicket{sharedMutex, QStringLiteral("0")};
    QString LiveCard = QStringLiteral("0");
    QString TransQty = QStringLiteral("0");
    QString TransTotal = QStringLiteral("0.00");
    QString StaffCardNum = QStringLiteral("0");
    int FreeCoinUps = 0;
    Shared<bool> PayingOutNow{sharedMutex, false};
    int MainStatusLoopAPISkips = 0;

    // ---- Lifecycle, log and network ----
    bool BeenThruStartup = false;
    bool IsBeingUpdated = false;
    std::shared_ptr<QObject> UpdateInitiater;  // released on close; see Close()
    bool Debug = true;
    int ResetNetworkCount = 0;

    // ---- Screen flags ----
    bool Showing_AddMore = false;
    bool Showing_CardNotValid = false;
    bool Showing_CheckBalance = false;
    bool Showing_Congrats = false;
    bool Showing_FreePlay = false;
    bool Showing_Main = false;
    bool Showing_Multiplier = false;
    bool Showing_NotConnected = false;
    bool Showing_OutOfOrder = false;
    bool Showing_PleaseWait = false;
    bool Showing_SwipeToCollect = false;
    bool Showing_ThankYou = false;
    bool Showing_YouHave = false;

    static inline const QString NotBeenSwiped = QStringLiteral("NOT_BEEN_SWIPED");

    // ---- Lifecycle ----
    void Open();
    void Startup();
    void Main();
    void Close();

    // ---- Diagnostic log ----
    void DebugMsg(const QString& message);

    // ---- Configuration, device status, version ----
    QString GetConfiguration(const QString& code);
    void DeviceStatusAPI(const QString& device_id);
    void WriteVersion();

    // ---- Card account operations ----
    void GetBalance(const QString& bcode);
    void GetBalanceAndETicket(const QString& bcode);
    void GetBalanceAndDisableETicket(const QString& bcode);
    void AddTrans(const QString& bcode, const QString& points, const QString& quantity);
    void AddETicket(const QString& bcode, const QString& etickets);
    QString AddETicketConfirmed(const QString& bcode, const QString& etickets);

    // ---- Staff card operations ----
    QString StaffCardLookup(const QString& bcode);
    QString StaffPermitted(const QString& staff_id, const QString& access_id);
    void StaffCardAction(const QString& function, const QString& nofreeplays);
    void AddCourtesyTrans(const QString& bcode);

    // ---- System commands and network recovery ----
    bool IsConnected();
    void ResetNetwork();
    void SudoNetworkLog();
    void SudoNetworkDown();
    void SudoNetworkUp();
    void SudoReboot();
    void CheckandReset();
    // The game's lines: set up the board's GPIO, and leave the coin line at rest.
    void SetUpGPIO();
    void GameOff();
    // LED clean-up at start (the lighting module does the work).
    void KillPythonAPA102Scripts();
    void SudoRemove();
    // The attract page file, rebuilt at every App.Main.
    void UpdateHTMLPrice();
    // The self-update check of the administrator menu.
    void CheckForUpdate();

    // Runs one command line through the system shell and waits for it; its output and
    // exit status are not looked at by the callers, but the status is returned for tests.
    int RunShell(const QString& commandLine);

    // One GET to the back office with a fresh connection.
    HttpReply Send(const QString& url, int timeoutSeconds);
    // The address of a back-office script with its query (values percent-encoded).
    QString Address(const QString& script, const QString& firstValue,
                    const std::vector<std::pair<QString, QString>>& more = {}) const;

    // ---- Store-and-forward of the four recording requests ----
    // Created and started with the application object; never null.
    Outbox& outbox() const;
    // Main thread: runs after the outbox has reached a bound and OutOfOrder has been
    // set, to put up the out-of-order screen.
    std::function<void()> onOutOfService;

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

    // Places a reader window at the top-left corner of the first screen's usable area.
    static void PlaceTopLeft(QWidget* window);
    // A screen picture by name, in the orientation of Rotate ("_180" when not 0).
    QString PicturePath(const QString& name) const;

signals:
    // Emitted after every line written to the diagnostic log (main thread).
    void debugLine(const QString& message);
    // Emitted after an open main window was closed (main thread).
    void mainWindowClosed();

private:
    std::unique_ptr<Outbox> outbox_;
    QPointer<MainWindow> mainWindow_;
    QPointer<PleaseWaitWindow> pleaseWait_;
    QPointer<NotConnectedWindow> notConnected_;
};

}  // namespace pellindrow
