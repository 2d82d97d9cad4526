// The card account operations of the application object: balances, plays and
// e-ticket credits. Each is one GET and none raises; the two records (plays and
// e-tickets) go through the outbox, so one the back office did not get is kept and
// delivered later instead of being lost.

#include "app/App.h"
#include "app/Clock.h"
#include "backoffice/Outbox.h"
#include "backoffice/Reply.h"
#include "screens/MainWindow.h"

#include <algorithm>

namespace pellindrow {

namespace {
constexpr int kLongTimeout = 30;
constexpr int kShortTimeout = 3;
}  // namespace

void App::GetBalance(const QString& bcode)
{
    const HttpReply reply = Send(Address(QStringLiteral("qel_getbalance.php?bcode="), bcode), kLongTimeout);
    CardBalance = GetXMLValue(QStringLiteral("<balance>"), reply.body);
}

void App::GetBalanceAndETicket(const QString& bcode)
{
    const HttpReply reply =
        Send(Address(QStringLiteral("qel_getbalanceandeticket.php?bcode="), bcode), kLongTimeout);
    CardBalance = GetXMLValue(QStringLiteral("<balance>"), reply.body);
    ETicketBalanceCheckAmount = GetXMLValue(QStringLiteral("<eticket_amount>"), reply.body);
}

void App::GetBalanceAndDisableETicket(const QString& bcode)
{
    const HttpReply reply =
        Send(Address(QStringLiteral("qel_getbalanceanddisableeticket.php?bcode="), bcode), kShortTimeout);
    if (reply.errorCode == HttpUnreachable) {
        DebugMsg(QStringLiteral("103'd"));
        // The customer sees the outcome of this read first; the not-connected screen
        // follows a moment later, whatever is showing then.
        callLater(3000, [this] {
            if (mainWindow_)
                mainWindow_->Show_NotConnected();
        }, this);
        CardBalance = QStringLiteral("0");
        DisableETicket = QStringLiteral("0");
        LiveCard = QStringLiteral("0");
        return;
    }
    CardBalance = GetXMLValue(QStringLiteral("<balance>"), reply.body);
    DisableETicket = GetXMLValue(QStringLiteral("<disableeticket>"), reply.body);
    LiveCard = GetXMLValue(QStringLiteral("<livecard>"), reply.body);
}

void App::AddTrans(const QString& bcode, const QString& points, const QString& quantity)
{
    outbox().submit(QStringLiteral("AddTrans"),
                    Address(QStringLiteral("qel_addtrans.php?bcode="), bcode,
                            {{QStringLiteral("&device_id="), Device_Id},
                             {QStringLiteral("&points="), points},
                             {QStringLiteral("&quantity="), quantity}}),
                    kLongTimeout);
}

void App::AddETicket(const QString& bcode, const QString& etickets)
{
    // The amount counts against the outbox's e-ticket bound while it waits.
    const double amount = numericValue(etickets);
    const qint64 held = amount > 0 ? static_cast<qint64>(std::min(amount, 1e15)) : 0;
    outbox().submit(QStringLiteral("AddETicket"),
                    Address(QStringLiteral("qel_eticketwin.php?bcode="), bcode,
                            {{QStringLiteral("&device_id="), Device_Id}, {QStringLiteral("&etickets="), etickets}}),
                    kLongTimeout, held);
}

QString App::AddETicketConfirmed(const QString& bcode, const QString& etickets)
{
    DebugMsg(QStringLiteral("start the socket"));
    const HttpReply reply =
        Send(Address(QStringLiteral("qel_eticketwin_confirmed.php?bcode="), bcode,
                     {{QStringLiteral("&device_id="), Device_Id}, {QStringLiteral("&etickets="), etickets}}),
             kShortTimeout);
    DebugMsg(QStringLiteral("Finish the socket"));
    if (reply.errorCode == HttpUnreachable)
        return QStringLiteral("3");
    return GetXMLValue(QStringLiteral("<status>"), reply.body);
}

}  // namespace pellindrow
