#include "backoffice/BackOffice.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "base/TextValues.h"
#include "backoffice/RequestProof.h"

#include <QEventLoop>

#include <algorithm>
#include <thread>

namespace pellindrow {
namespace {

// Both in seconds. The short one serves the card look-up with the e-ticket switch and the kiosk
// points; the other requests to scripts here use the long one.
constexpr int kLongTimeout = 30;
constexpr int kShortTimeout = 3;

// Anything but exactly "0" counts as true, so an empty value does too, and so does "00". Callers
// that must tell "not said" from "yes" compare the text themselves, as DeviceStatusAPI() does.
bool trueUnlessZero(const QString& value)
{
    return value != QLatin1String("0");
}

}  // namespace

BackOffice::BackOffice(Settings& settings, OutboxTransport transport, std::function<bool()> storeFault)
    : settings_(settings)
{
    // The outbox keeps the recording requests that the back office did not get; when
    // it fills up, the game stops taking plays rather than lose more.
    const SettingsFile& config = settings_.file;
    OutboxOptions options;
    options.folder = config.outboxDir();
    options.maxRecords = config.outboxMaxRecords;
    options.maxUnconfirmed = config.outboxMaxUnconfirmed;
    options.maxETickets = config.outboxMaxETickets;
    options.retryFirstMs = config.outboxRetryFirstMs;
    options.retryMaxMs = config.outboxRetryMaxMs;
    options.offlineAllowance = numericValue(config.outboxOfflineAllowance);
    options.backOffice = config.backofficeAddress + config.backofficePath;
    options.signedRequests = !config.deviceSecret.isEmpty();
    options.storeFault = std::move(storeFault);
    outbox_ = std::make_unique<Outbox>(options, std::move(transport));
    connect(outbox_.get(), &Outbox::boundReached, this, [this](const QString& why) {
        DebugMsg(why);
        settings_.OutOfOrder = true;
        emit outOfService();
    });
    // With a device secret every request carries its proof; without one the requests
    // go out exactly as older readers send them. Both are in place before the outbox
    // starts: its sender goes at once with what the last run left waiting (a record cut
    // off in flight among them), and a back office that knows the device's secret
    // answers an unsigned one 403 without looking at its id.
    setRequestProofKey(config.deviceSecret.isEmpty()
                           ? std::nullopt
                           : std::optional<RequestProofKey>(
                                 {config.deviceCodeOrBoard().toStdString(), config.deviceSecret.toStdString()}));
    setTrustedCaFile(config.backofficeCaFile);
    outbox_->start();
}

BackOffice::~BackOffice()
{
    outbox_.reset();  // stops its sender before anything it reports to goes
}

// ---------------------------------------------------------------- transport

QString BackOffice::Address(const QString& script, const QString& firstValue, const QueryArgs& more) const
{
    return requestAddress(settings_.WebAddress, settings_.WebPath, script, firstValue, more);
}

HttpReply BackOffice::Send(const QString& url, int timeoutSeconds)
{
    HttpReply reply = httpGet(url, timeoutSeconds);
    // Failed replies are passed on as well; telling an answer from a failure is left to the
    // outbox.
    outbox_->noteReply(reply);
    return reply;
}

// Blocks its caller but not the event loop: the probe runs on its own thread while a local loop
// turns here. Other slots can therefore run before this returns, and callers must not count on
// state being unchanged across the call.
bool BackOffice::IsConnected()
{
    bool connected = false;
    QEventLoop loop;
    const QString url = settings_.file.probeUrl;
    std::thread probe([&connected, &loop, url] {
        connected = httpHeadersArrive(url, 5);
        // Queued to the loop's own thread. If the probe ends before exec() is entered, the quit
        // waits as an event and still ends the loop; a direct call to quit() that early would be
        // lost and exec() would not return.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // Input runs too: a card read on the not-connected screen is taken at once.
    loop.exec();
    // The thread holds references to two locals of this method, so it must have ended before they
    // go. The join also makes its write to connected visible here.
    probe.join();
    return connected;
}

// ---------------------------------------------------------------- configuration

QString BackOffice::GetConfiguration(const QString& code)
{
    // Nothing is written to the settings until the status has been found to be "1", so a refused
    // or failed request leaves the previous configuration in force. The body decides this, not the
    // HTTP status.
    Settings& s = settings_;
    const HttpReply reply = Send(Address(QStringLiteral("qel_getconfiguration.php?code="), code), kLongTimeout);
    const QString& r = reply.body;
    if (GetXMLValue(QStringLiteral("<status>"), r) != QLatin1String("1"))
        return QStringLiteral("0");

    const QString speed = GetXMLValue(QStringLiteral("<ticketspeed>"), r);
    // The back office sends a code, the settings hold the speed as text: "3" becomes "170". Any
    // code other than "2", "3" or "4", an empty one included, gives "340".
    if (speed == QLatin1String("2"))
        s.TicketSpeed = QStringLiteral("240");
    else if (speed == QLatin1String("3"))
        s.TicketSpeed = QStringLiteral("170");
    else if (speed == QLatin1String("4"))
        s.TicketSpeed = QStringLiteral("50");
    else
        s.TicketSpeed = QStringLiteral("340");

    s.Device_Id = GetXMLValue(QStringLiteral("<device_id>"), r);
    s.Location_Id = GetXMLValue(QStringLiteral("<location_id>"), r);
    s.DeviceDescription = GetXMLValue(QStringLiteral("<description>"), r);
    s.Price1_1 = GetXMLValue(QStringLiteral("<price1_1>"), r);
    s.Price2_1 = GetXMLValue(QStringLiteral("<price2_1>"), r);
    s.Price3_1 = GetXMLValue(QStringLiteral("<price3_1>"), r);
    s.Price4_1 = GetXMLValue(QStringLiteral("<price4_1>"), r);
    s.LockoutSec = GetXMLValue(QStringLiteral("<lockout_seconds>"), r);
    s.GameClass = GetXMLValue(QStringLiteral("<gameclassification>"), r);
    s.CoinPulse = GetXMLValue(QStringLiteral("<coinpulses>"), r);
    s.CoinSpeed = GetXMLValue(QStringLiteral("<coinspeed>"), r);
    s.CoinReverse = trueUnlessZero(GetXMLValue(QStringLiteral("<coinreverse>"), r));
    s.FreePlay = trueUnlessZero(GetXMLValue(QStringLiteral("<freeplay>"), r));

    const QString orientation = GetXMLValue(QStringLiteral("<screenorientation>"), r);
    // Two spellings of the same choice are accepted, the words and the code "2". Everything else,
    // an empty value included, means no rotation.
    s.Rotate = (sameWord(orientation, QStringLiteral("180 Degree")) || orientation == QLatin1String("2")) ? 180 : 0;

    s.RandomPayOut = trueUnlessZero(GetXMLValue(QStringLiteral("<randompayout>"), r));
    s.Multiplier = trueUnlessZero(GetXMLValue(QStringLiteral("<swipemultiplier>"), r));
    s.RevertFree = false;
    // A full outbox keeps the game out of service whatever the back office says.
    s.OutOfOrder = trueUnlessZero(GetXMLValue(QStringLiteral("<outoforder>"), r)) || outbox_->overBounds();
    s.BlinkClass = GetXMLValue(QStringLiteral("<activeblinkcolorclass>"), r);
    s.SwipeToCollect = trueUnlessZero(GetXMLValue(QStringLiteral("<swipetocollect>"), r));
    // Collecting by swipe excludes random pay-out, so this has to follow the reading of both tags;
    // otherwise the value read for random pay-out would win.
    if (s.SwipeToCollect)
        s.RandomPayOut = false;
    // A kiosk always collects by swipe.
    if (s.isKiosk()) {
        s.SwipeToCollect = true;
        s.RandomPayOut = false;
    }
    const double worth = numericValue(GetXMLValue(QStringLiteral("<eachticketworth>"), r));
    // Limited to the range of int before the cast, because converting a double outside it is
    // undefined. 3000000000 becomes 2147483647, and 2.9 is cut to 2. The lowest int is written as
    // a subtraction since 2147483648 does not fit an int literal.
    s.EachTicketWorth = worth >= 2147483647.0    ? 2147483647
                        : worth <= -2147483648.0 ? -2147483647 - 1
                                                 : static_cast<int>(worth);
    s.PriceCode = GetXMLValue(QStringLiteral("<pricecode>"), r);
    s.Showing_FreePlay = false;
    return QStringLiteral("1");
}

// Refreshes a few fields between full configurations. The two flags change on an explicit "1" or
// "0"; with any other text, such as the empty value of a reply that lacks the tag, they keep their
// state.
void BackOffice::DeviceStatusAPI(const QString& device_id)
{
    Settings& s = settings_;
    const HttpReply reply = Send(Address(QStringLiteral("device_api.php?device_id="), device_id), kLongTimeout);
    const QString f = GetXMLValue(QStringLiteral("<freeplay>"), reply.body);
    const QString o = GetXMLValue(QStringLiteral("<outoforder>"), reply.body);
    if (f == QLatin1String("1"))
        s.FreePlay = true;
    else if (f == QLatin1String("0"))
        s.FreePlay = false;
    if (o == QLatin1String("1"))
        s.OutOfOrder = true;
    else if (o == QLatin1String("0"))
        s.OutOfOrder = outbox_->overBounds();  // a full outbox keeps the game out of service
    // Unlike the two flags, this is overwritten with whatever was read, even when that is empty.
    s.BlinkClass = GetXMLValue(QStringLiteral("<activeblinkcolorclass>"), reply.body);
}

void BackOffice::WriteVersion()
{
    // The reply is not looked at, so a version that did not arrive is not reported to the caller.
    Send(Address(QStringLiteral("qel_writeversion.php?device_id="), settings_.Device_Id,
                 {{QStringLiteral("&version_num="), settings_.VersionNum}}),
         kLongTimeout);
}

// ---------------------------------------------------------------- card accounts
// The two records (plays and e-tickets) go through the outbox, so one the back office
// did not get is kept and delivered later instead of being lost.

QString BackOffice::lessPendingCharges(const QString& bcode, const QString& balance) const
{
    // Plays still on their way (or of unknown outcome) are not in the back office's
    // figure yet; without this a second swipe would pass on money already spent.
    const double pending = outbox_->pendingCharges(bcode);
    // An empty balance stays empty, so an unknown figure does not turn into a negative number.
    // With nothing pending the text is passed on untouched: "10.5" is not rewritten as "10.50".
    if (pending <= 0 || balance.isEmpty())
        return balance;
    // A balance of "10.00" with 2.5 pending gives "7.50". The result may fall below zero: "1.00"
    // with the same charge gives "-1.50".
    return QString::number(numericValue(balance) - pending, 'f', 2);
}

void BackOffice::GetBalance(const QString& bcode)
{
    const HttpReply reply = Send(Address(QStringLiteral("qel_getbalance.php?bcode="), bcode), kLongTimeout);
    settings_.CardBalance = lessPendingCharges(bcode, GetXMLValue(QStringLiteral("<balance>"), reply.body));
}

void BackOffice::GetBalanceAndETicket(const QString& bcode)
{
    const HttpReply reply =
        Send(Address(QStringLiteral("qel_getbalanceandeticket.php?bcode="), bcode), kLongTimeout);
    settings_.CardBalance = lessPendingCharges(bcode, GetXMLValue(QStringLiteral("<balance>"), reply.body));
    settings_.ETicketBalanceCheckAmount = GetXMLValue(QStringLiteral("<eticket_amount>"), reply.body);
}

// Reports the look-up twice: in the settings for code that reads the record, and in the returned
// answer, which also says whether the fields can be relied on.
BackOffice::CardAnswer BackOffice::GetBalanceAndDisableETicket(const QString& bcode)
{
    Settings& s = settings_;
    const HttpReply reply =
        Send(Address(QStringLiteral("qel_getbalanceanddisableeticket.php?bcode="), bcode), kShortTimeout);
    CardAnswer answer;
    answer.errorCode = reply.errorCode;
    // Here the two results differ: the settings get "0" in all three fields, while the returned
    // answer keeps empty strings with answered false. Test answered or errorCode, not the balance
    // text, to recognise this case.
    if (reply.errorCode == HttpUnreachable) {
        DebugMsg(QStringLiteral("103'd"));
        s.CardBalance = QStringLiteral("0");
        s.DisableETicket = QStringLiteral("0");
        s.LiveCard = QStringLiteral("0");
        return answer;
    }
    // A time-out or an error status does not return early. The fields are still filled from
    // whatever body came, but answered stays false, which makes takesETickets() false as well.
    answer.answered = reply.errorCode == HttpOk && isSuccessStatus(reply.status);
    answer.balance = lessPendingCharges(bcode, GetXMLValue(QStringLiteral("<balance>"), reply.body));
    answer.disableETicket = GetXMLValue(QStringLiteral("<disableeticket>"), reply.body);
    answer.liveCard = GetXMLValue(QStringLiteral("<livecard>"), reply.body);
    s.CardBalance = answer.balance;
    s.DisableETicket = answer.disableETicket;
    s.LiveCard = answer.liveCard;
    return answer;
}

Outbox::Submitted BackOffice::AddTrans(const QString& bcode, const QString& points, const QString& quantity,
                                       int coinPulses, bool ticketsMayCredit)
{
    Movement play;
    play.kind = movement::Play;
    play.card = bcode;
    play.amount = points;
    play.count = coinPulses;
    play.step = movement::Charging;
    // Marked as sent before submit() is called, because the row is committed ahead of the request
    // itself.
    play.answer = movement::Sent;
    play.mayCredit = ticketsMayCredit;
    Outbox::Details details;
    details.card = bcode;
    // A negative amount counts as no charge: points of "2.50" give 2.5, "-1" gives 0. The request
    // and the row still carry the text as it was passed in.
    details.charge = std::max(0.0, numericValue(points));
    details.movement = &play;
    return outbox_->submit(QStringLiteral("AddTrans"),
                           Address(QStringLiteral("qel_addtrans.php?bcode="), bcode,
                                   {{QStringLiteral("&device_id="), settings_.Device_Id},
                                    {QStringLiteral("&points="), points},
                                    {QStringLiteral("&quantity="), quantity}}),
                           kLongTimeout, details);
}

bool BackOffice::CoinGiven(qint64 movement)
{
    // Before the double colon, name look-up skips variables, so movement::CoinGiven is the
    // constant from the namespace although the parameter has the same name. The captured movement
    // is the row's id.
    return outbox_->journalWrite([movement](sqlite3* db) { return journal::setStep(db, movement, movement::CoinGiven); });
}

Outbox::Submitted BackOffice::AddETicket(qint64 movementId, const QString& bcode, const QString& etickets)
{
    Movement tickets;
    if (movementId != 0) {
        // The stored row is loaded first so that what is not set below, such as its count and the
        // card's e-ticket switch, survives the handover. Starting from an empty Movement would
        // wipe them.
        tickets = outbox_->movement(movementId);
    } else {
        // Tickets counted elsewhere: a row of their own, made with the record.
        tickets.kind = movement::Tickets;
        // Brought between 0 and 1e15 before the cast, since a double too large for qint64 has no
        // defined result. "12.7" counts as 12 and "-3" as 0.
        tickets.count = static_cast<qint64>(std::max(0.0, std::min(numericValue(etickets), 1e15)));
    }
    tickets.card = bcode;
    tickets.amount = etickets;
    tickets.step = movement::Handed;
    tickets.answer = movement::Sent;
    tickets.notchFalling = false;
    // The amount counts against the outbox's e-ticket bound while it waits.
    const double amount = numericValue(etickets);
    Outbox::Details details;
    // The same limits as for a new row's count, but applied on both paths, because a row that was
    // loaded keeps its own count whatever etickets says.
    details.etickets = amount > 0 ? static_cast<qint64>(std::min(amount, 1e15)) : 0;
    details.movement = &tickets;
    return outbox_->submit(QStringLiteral("AddETicket"),
                           Address(QStringLiteral("qel_eticketwin.php?bcode="), bcode,
                                   {{QStringLiteral("&device_id="), settings_.Device_Id},
                                    {QStringLiteral("&etickets="), etickets}}),
                           kLongTimeout, details);
}

// Takes the device id from its caller, where the other records read Device_Id from the settings.
// The points are counted in whole numbers within the limits AddETicket() uses.
Outbox::Submitted BackOffice::RecordKioskPoints(const QString& bcode, const QString& points, const QString& deviceId)
{
    Movement kiosk;
    kiosk.kind = movement::Kiosk;
    kiosk.card = bcode;
    kiosk.amount = points;
    kiosk.count = static_cast<qint64>(std::max(0.0, std::min(numericValue(points), 1e15)));
    kiosk.step = movement::Read;
    kiosk.answer = movement::Sent;
    Outbox::Details details;
    // Kiosk points weigh on the same e-ticket bound as tickets do, so a large reading can help to
    // fill the outbox.
    details.etickets = kiosk.count;
    details.movement = &kiosk;
    details.queueOnly = true;
    return outbox_->submit(QStringLiteral("KioskPoints"),
                           Address(QStringLiteral("qel_eticketwin_confirmed.php?bcode="), bcode,
                                   {{QStringLiteral("&device_id="), deviceId}, {QStringLiteral("&etickets="), points}}),
                           kShortTimeout, details);
}

// ---------------------------------------------------------------- staff cards
// The back office decides; the reader only asks and records. The two records go
// through the outbox, so one the back office did not get is delivered later.

QString BackOffice::StaffCardLookup(const QString& bcode)
{
    // Remembered before the request goes out and kept whatever the answer is. StaffCardAction()
    // and AddCourtesyTrans() name the staff card from this field, so the look-up must come before
    // them, and a later look-up changes whom they name.
    settings_.StaffCardNum = bcode;
    const HttpReply reply = Send(Address(QStringLiteral("qel_staffcardlookup.php?bcode="), bcode), kLongTimeout);
    return GetXMLValue(QStringLiteral("<staffid>"), reply.body);
}

// Hands back the status text as it was read, without turning it into yes or no; the caller has to
// treat an empty text as no answer.
QString BackOffice::StaffPermitted(const QString& staff_id, const QString& access_id)
{
    const HttpReply reply = Send(Address(QStringLiteral("staffpermitted.php?staff_id="), staff_id,
                                         {{QStringLiteral("&device_id="), settings_.Device_Id},
                                          {QStringLiteral("&staffcardaccess_id="), access_id}}),
                                 kLongTimeout);
    return GetXMLValue(QStringLiteral("<status>"), reply.body);
}

// The address is put together now, so a record delivered later still names the staff card, device
// and location in force at this call. No movement is attached, and the outcome of submit() is not
// passed on.
void BackOffice::StaffCardAction(const QString& function, const QString& nofreeplays)
{
    outbox_->submit(QStringLiteral("StaffCardAction"),
                    Address(QStringLiteral("qel_staffcardaction.php?staffcardnum="), settings_.StaffCardNum,
                            {{QStringLiteral("&device_id="), settings_.Device_Id},
                             {QStringLiteral("&function="), function},
                             {QStringLiteral("&nofreeplays="), nofreeplays},
                             {QStringLiteral("&location_id="), settings_.Location_Id}}),
                    kLongTimeout);
}

// The number of free plays comes from FreeCoinUps rather than from a parameter, so that field must
// already hold the number given, and must not be cleared until this has returned.
void BackOffice::AddCourtesyTrans(const QString& bcode)
{
    outbox_->submit(QStringLiteral("AddCourtesyTrans"),
                    Address(QStringLiteral("qel_addcourtesy_trans.php?bcode="), bcode,
                            {{QStringLiteral("&device_id="), settings_.Device_Id},
                             {QStringLiteral("&nofreeplays="), QString::number(settings_.FreeCoinUps)},
                             {QStringLiteral("&staffcardnum="), settings_.StaffCardNum}}),
                    kLongTimeout);
}

}  // namespace pellindrow
