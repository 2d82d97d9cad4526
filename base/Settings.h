#pragma once
// The device settings record: the reader's configuration, its identity, the working
// values of the card flow, the ticket payout and the kiosk link, the lifecycle flags
// and the screen flags. In memory only, defaults at every program start.
//
// Main thread, except the LockedField<> fields, which the ticket-counting thread
// reads and writes too; they take the record's one lock (sharedMutex).

#include "base/SettingsFile.h"
#include "base/LockedField.h"

#include <QRecursiveMutex>
#include <QString>

#include <mutex>

namespace pellindrow {

class Settings {
public:
    explicit Settings(SettingsFile settingsFile = {});
    ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // What the settings file (--config) said: paths, addresses, device names.
    SettingsFile file;

    // ---- Back-office location and identity ----
    QString WebAddress;
    QString WebPath;
    QString Device_Id = QStringLiteral("11");
    QString Location_Id = QStringLiteral("0");
    QString DeviceDescription = QStringLiteral("Unknown");
    QString VersionNum = QStringLiteral("2.1");

    // ---- Game configuration ----
    // Guards every LockedField<> field below. Hold it (sharedLock()) across a
    // read-modify-write.
    mutable QRecursiveMutex sharedMutex;
    std::unique_lock<QRecursiveMutex> sharedLock() const { return std::unique_lock(sharedMutex); }

    LockedField<QString> GameClass{sharedMutex, QStringLiteral("1")};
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
    LockedField<bool> RandomPayOut{sharedMutex, false};
    bool Multiplier = false;
    bool SwipeToCollect = false;
    bool RevertFree = false;
    LockedField<bool> FreePlay{sharedMutex, false};
    bool OutOfOrder = false;
    QString BlinkClass;
    LockedField<int> Lenght_PayoutTimer{sharedMutex, 500};
    LockedField<int> Lenght_RandomPayoutTimer{sharedMutex, 10000};

    // ---- Working values of the card flow, the ticket payout and the kiosk link ----
    LockedField<QString> SwipedBarcode{sharedMutex, QStringLiteral("NOT_BEEN_SWIPED")};
    QString CardBalance = QStringLiteral("0");
    LockedField<QString> ETicketBalance{sharedMutex, QStringLiteral("0")};
    QString ETicketBalanceCheckAmount = QStringLiteral("0");
    LockedField<QString> ETicketBarcode{sharedMutex, QStringLiteral("NOT_BEEN_SWIPED")};
    LockedField<QString> DisableETicket{sharedMutex, QStringLiteral("0")};
    QString LiveCard = QStringLiteral("0");
    QString TransQty = QStringLiteral("0");
    QString TransTotal = QStringLiteral("0.00");
    QString StaffCardNum = QStringLiteral("0");
    int FreeCoinUps = 0;
    LockedField<bool> PayingOutNow{sharedMutex, false};
    int MainStatusLoopAPISkips = 0;

    // ---- Lifecycle, log and network ----
    bool BeenThruStartup = false;
    bool IsBeingUpdated = false;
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

    // No card bound (SwipedBarcode, ETicketBarcode).
    static inline const QString NotBeenSwiped = QStringLiteral("NOT_BEEN_SWIPED");
    // Both card fields back to no card: the next tickets wait for a card.
    void UnbindCards()
    {
        const auto lock = sharedLock();
        ETicketBarcode = NotBeenSwiped;
        SwipedBarcode = NotBeenSwiped;
    }

    // The configuration's game class "5": an Elaut kiosk or crane on the serial link
    // instead of a game on the pins. Any thread.
    bool isKiosk() const { return GameClass.get() == QLatin1String("5"); }

    // A screen picture by name, in the orientation of Rotate ("_180" when not 0).
    QString PicturePath(const QString& name) const;
};

}  // namespace pellindrow
