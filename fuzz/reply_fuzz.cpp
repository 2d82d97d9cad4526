// The reader's side of a back-office reply: any body (bytes as UTF-8 text) goes through
// GetXMLValue and the number reading, then through the configuration and device status
// requests, which take it into the settings record.

#include "base/Settings.h"
#include "base/TextValues.h"
#include "backoffice/BackOffice.h"
#include "backoffice/Reply.h"
#include "fuzz/support/FakeHttpClient.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>

using namespace pellindrow;

namespace {

void fail(const char* what, const QString& detail)
{
    std::fprintf(stderr, "reply_fuzz: %s: %s\n", what, detail.toUtf8().constData());
    std::abort();
}

const QStringList& tags()
{
    // The last entry is a bare "<", for which the closing text built in checkCut shrinks to "</".
    static const QStringList list = {
        "<status>", "<balance>", "<eticket_amount>", "<ticketspeed>", "<device_id>", "<price1_1>",
        "<screenorientation>", "<eachticketworth>", "<freeplay>", "<outoforder>", "<activeblinkcolorclass>",
        "<staffid>", "<disableeticket>", "<livecard>", "<a>", "<"};
    return list;
}

struct Reader {
    // Declared first so that it is destroyed last: the folder outlives the settings and the back
    // office that were set up on it.
    QTemporaryDir home;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<BackOffice> backOffice;

    Reader()
    {
        SettingsFile config;
        config.home = home.path();
        config.debug = false;  // no diagnostic line per execution
        settings = std::make_unique<Settings>(config);
        backOffice = std::make_unique<BackOffice>(*settings);
    }
};

Reader& reader()
{
    // QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so both
    // must be static too. The application comes before the Reader, which is thus created after it
    // and destroyed before it.
    static int argc = 1;
    static char name[] = "fuzz_reply";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static Reader r;
    return r;
}

void checkCut(const QString& tag, const QString& reply)
{
    const QString value = GetXMLValue(tag, reply);
    if (value.contains(QLatin1Char('\\')))
        fail("a value holds a backslash", value);
    // The cut value has no backslashes, so it is compared with the reply stripped of them:
    // "<balance>1\2</balance>" must give "12", found at position 9 of the stripped text.
    QString plain = reply;
    plain.remove(QLatin1Char('\\'));
    // An empty value proves nothing about position, since the tag may be missing or simply hold no
    // text.
    if (!value.isEmpty()) {
        // The value is the text right after the first opening tag.
        const qsizetype at = plain.indexOf(tag, 0, Qt::CaseInsensitive);
        if (at < 0 || plain.mid(at + tag.size(), value.size()) != value)
            fail("a value is not the text after its tag", value);
        const QString closing = QStringLiteral("</") + tag.mid(1);
        if (value.contains(closing, Qt::CaseInsensitive))
            fail("a value holds its own closing tag", value);
    }
    const double number = numericValue(value);
    // Only NaN is refused; a negative or very large number passes.
    if (std::isnan(number))
        fail("numericValue gave NaN", value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Reader& r = reader();
    // Invalid UTF-8 becomes replacement characters, so every input yields some text and none is
    // turned away.
    const QString reply = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    for (const QString& tag : tags())
        checkCut(tag, reply);

    Settings& s = *r.settings;
    // Set once for the three requests below; the balance check at the end counts on the last of
    // them still getting this body.
    fuzz::setNextReplyBody(reply);
    const QString accepted = r.backOffice->GetConfiguration(QStringLiteral("DEV-11"));
    if (accepted != QLatin1String("1") && accepted != QLatin1String("0"))
        fail("GetConfiguration answered neither 1 nor 0", accepted);
    // The settings record lives on between executions, so after a "0" its values need not come
    // from this reply and are not checked.
    if (accepted == QLatin1String("1")) {
        static const QStringList speeds = {"240", "170", "50", "340"};
        if (!speeds.contains(s.TicketSpeed))
            fail("ticket speed outside its table", s.TicketSpeed);
        if (s.Rotate != 0 && s.Rotate != 180)
            fail("rotation neither 0 nor 180", QString::number(s.Rotate));
        if (s.SwipeToCollect && s.RandomPayOut)
            fail("swipe to collect and random payout both on", reply);
        const double worth = numericValue(GetXMLValue(QStringLiteral("<eachticketworth>"), reply));
        // The range test guards the cast, which is undefined for a double that does not fit an
        // int. The fraction is dropped: a worth of 2.9 must be stored as 2.
        if (worth >= 0 && worth < 2147483647.0 && s.EachTicketWorth != static_cast<int>(worth))
            fail("ticket worth read wrongly", reply);
    }
    r.backOffice->DeviceStatusAPI(QStringLiteral("11"));
    r.backOffice->GetBalanceAndETicket(QStringLiteral("1001"));
    // This also covers a reply with no balance tag: the cut is then empty, and a balance left from
    // an earlier execution would fail.
    if (s.CardBalance != GetXMLValue(QStringLiteral("<balance>"), reply))
        fail("balance differs from its tag", s.CardBalance);
    // The outbox posts a status notice for each answer; deliver them so they do not pile up.
    QCoreApplication::sendPostedEvents();
    return 0;
}
