#pragma once
// The reader's back office: where it is (address and script folder from the
// settings), how a request travels (the HTTP client), and the outbox that keeps the
// records it did not get. Every request the reader makes is a method here. Each one
// fills fields of the settings record or returns what it read; none touches a window
// and none raises: the caller decides what the customer sees.
//
// Main thread (the outbox delivers waiting records on its own thread).

#include "backoffice/HttpClient.h"
#include "backoffice/Outbox.h"
#include "backoffice/Reply.h"
#include "backoffice/RequestAddress.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace pellindrow {

class Settings;

class BackOffice : public QObject {
    Q_OBJECT
public:
    // Opens the outbox under the settings' home and starts its sender. `transport`
    // defaults to the reader's HTTP client; `storeFault` is the outbox's named failure
    // mode for fault runs (see OutboxOptions).
    explicit BackOffice(Settings& settings, OutboxTransport transport = {}, std::function<bool()> storeFault = {});
    // Stops the outbox's sender.
    ~BackOffice() override;
    BackOffice(const BackOffice&) = delete;
    BackOffice& operator=(const BackOffice&) = delete;

    Outbox& outbox() { return *outbox_; }

    // One GET with a fresh connection; an answer also tells the outbox that the back
    // office is there.
    HttpReply Send(const QString& url, int timeoutSeconds);
    // The address of a script with its query (values percent-encoded).
    QString Address(const QString& script, const QString& firstValue, const QueryArgs& more = {}) const;

    // The network probe: a header request to the public site within 5 s. Timers,
    // deferred calls and input run meanwhile (an update window may act, a card may be
    // read).
    bool IsConnected();

    // ---- Configuration, device status, version ----
    // "1" when the configuration was accepted and taken into the settings, else "0".
    QString GetConfiguration(const QString& code);
    void DeviceStatusAPI(const QString& device_id);
    void WriteVersion();

    // ---- Card account operations ----
    void GetBalance(const QString& bcode);
    void GetBalanceAndETicket(const QString& bcode);
    // Returns the HTTP client's error code: HttpUnreachable (103) means the back office
    // could not be reached and the balance fields were zeroed.
    int GetBalanceAndDisableETicket(const QString& bcode);
    // The play record's "<status>" when the back office answered it at once; "0" means
    // it refused the charge. Empty when the reply had no status or the record waits.
    QString AddTrans(const QString& bcode, const QString& points, const QString& quantity);
    void AddETicket(const QString& bcode, const QString& etickets);
    // For a payout that may have been cut short: a mark to take before AddETicket, and
    // whether AddETicket recorded `etickets` for `bcode` after the mark was taken.
    qint64 RecordMark() const;
    bool ETicketRecordedSince(qint64 mark, const QString& bcode, const QString& etickets) const;
    // The record's status text, or "3" when the back office could not be reached.
    QString AddETicketConfirmed(const QString& bcode, const QString& etickets);
    // The same from any thread, for the device `deviceId` (the kiosk link records the
    // machine's points from its own thread).
    QString AddETicketConfirmed(const QString& bcode, const QString& etickets, const QString& deviceId);

    // ---- Staff card operations ----
    QString StaffCardLookup(const QString& bcode);
    QString StaffPermitted(const QString& staff_id, const QString& access_id);
    void StaffCardAction(const QString& function, const QString& nofreeplays);
    void AddCourtesyTrans(const QString& bcode);

signals:
    // The outbox reached a bound and OutOfOrder has been set: whoever shows the screens
    // puts up the out-of-order screen. Main thread.
    void outOfService();

private:
    // `balance` less the card's charges that the back office may not have yet.
    QString lessPendingCharges(const QString& bcode, const QString& balance) const;
    QString ETicketUrl(const QString& bcode, const QString& etickets) const;

    Settings& settings_;
    std::unique_ptr<Outbox> outbox_;
};

}  // namespace pellindrow
