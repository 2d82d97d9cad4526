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

    // What a card's look-up said. `answered`: the back office answered it (not when it
    // could not be reached, timed out or answered with an error status): only then do
    // the fields say anything about the card.
    struct CardAnswer {
        bool answered = false;
        int errorCode = 0;  // the HTTP client's: HttpUnreachable (103) when not reached
        QString balance;
        QString disableETicket;
        QString liveCard;
        // The back office answered, and said neither that the card is not live nor that
        // its e-tickets are off.
        bool takesETickets() const
        {
            return answered && liveCard != QLatin1String("0") && disableETicket != QLatin1String("1");
        }
    };
    // Fills CardBalance, DisableETicket and LiveCard as before; when the back office
    // could not be reached the three are zeroed.
    CardAnswer GetBalanceAndDisableETicket(const QString& bcode);

    // The play's charge, as one movement of the journal (Journal.h): its row and its
    // record are committed before the request goes out, and the row says what the
    // reader may do: coin_owed (give the coin-up), no_coin (refused, or not known and
    // beyond the offline allowance). `coinPulses` is the coin-up it pays for;
    // `ticketsMayCredit` the card's e-ticket switch from its look-up, kept with the
    // tickets the game then pays. movement is 0 when nothing could be written (no charge
    // went out).
    Outbox::Submitted AddTrans(const QString& bcode, const QString& points, const QString& quantity,
                               int coinPulses, bool ticketsMayCredit);
    // The coin-up of play `movement` has been given whole.
    bool CoinGiven(qint64 movement);
    // The tickets of row `movement` (counting) go to `bcode`: the row is handed over with
    // its e-ticket record in one commit (`movement` 0: a new row for them). movement is
    // 0 when that could not be written (the tickets stay held).
    Outbox::Submitted AddETicket(qint64 movement, const QString& bcode, const QString& etickets);
    // The points an Elaut machine holds, read after it was disabled, recorded for `bcode`
    // at the back office as a journal row (kiosk, read) with its record. Stored only: the
    // outbox's sender delivers it and its answer arrives as Outbox::movementAnswered. Any
    // thread (the kiosk link's).
    Outbox::Submitted RecordKioskPoints(const QString& bcode, const QString& points, const QString& deviceId);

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

    Settings& settings_;
    std::unique_ptr<Outbox> outbox_;
};

}  // namespace pellindrow
