#include "screens/TicketPayout.h"

#include "backoffice/RecordStore.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "base/TextValues.h"
#include "game_io/Gpio.h"

#include <QFile>
#include <QUrl>

namespace pellindrow {

TicketPayout::TicketPayout(Settings& settings, BackOffice& backOffice, Host& host)
    : settings_(settings), backOffice_(backOffice), host_(host)
{
}

// ---------------------------------------------------------------- counting (task thread)

TicketCounter::Payout::Start TicketPayout::countBegins(bool continuing)
{
    Outbox& outbox = backOffice_.outbox();
    const qint64 held = currentRow_.load();
    if (continuing && held != 0) {
        const Movement row = outbox.movement(held);
        Start start{row.card, row.mayCredit, row.mayCredit ? QStringLiteral("0") : QStringLiteral("1")};
        // The row still says its last notch is on its way down (that notch's fall could
        // not be written down). No notch may rise before it says otherwise: a start
        // finding the line high would bring it down as that counted notch, and the game
        // would have the next one, which nothing counts.
        if (row.notchFalling)
            start.rowKept = outbox.journalWrite(
                [&](sqlite3* db) { return journal::setTicketCount(db, held, row.count, row.amount, false); });
        return start;
    }
    const TicketBinding binding = outbox.journalRead([](sqlite3* db) { return journal::binding(db); });
    Start start;
    // In swipe-to-collect mode the tickets wait for the card that collects them, which
    // says for itself whether it may have them.
    const bool collect = settings_.SwipeToCollect;
    start.card = collect ? Settings::NotBeenSwiped : binding.card;
    start.disableETicket = collect || binding.mayCredit ? QStringLiteral("0") : QStringLiteral("1");
    // Free play decides here too: a game played in free play pays nothing.
    start.mayCredit = !settings_.FreePlay && (collect || binding.mayCredit);

    Movement row;
    row.kind = movement::Tickets;
    row.card = start.card;
    row.step = movement::Counting;
    row.mayCredit = start.mayCredit;
    qint64 made = 0;
    outbox.journalWrite([&](sqlite3* db) {
        made = journal::insert(db, row);
        return made != 0;
    });
    currentRow_ = made;
    start.rowKept = made != 0;
    return start;
}

bool TicketPayout::keepCount(qint64 count, const QString& value, bool notchFalling)
{
    const qint64 row = currentRow_.load();
    if (row == 0)
        return false;
    return backOffice_.outbox().journalWrite(
        [&](sqlite3* db) { return journal::setTicketCount(db, row, count, value, notchFalling); });
}

// ---------------------------------------------------------------- payout (main thread)

void TicketPayout::finish()
{
    Settings& app = settings_;
    app.ETicketBalance = QStringLiteral("0");
    if (app.SwipeToCollect)
        app.UnbindCards();
    if (counter_)
        counter_->ETicketPayoutTimer.stop();
    collectPending_ = false;
    app.PayingOutNow = false;
}

void TicketPayout::payout()
{
    Settings& app = settings_;
    if (app.isKiosk()) {
        // The points stay on the machine until the kiosk link has moved them; its own
        // journal rows keep them.
        if (app.SwipeToCollect && app.ETicketBarcode.get() == Settings::NotBeenSwiped &&
            numericValue(app.ETicketBalance) > 0) {
            collectPending_ = true;
            host_.showSwipeToCollect();
            return;
        }
        if (!app.FreePlay && numericValue(app.ETicketBalance) > 0) {
            DebugMsg(QStringLiteral("Calling MainWindow.ElautTransfer"));
            host_.kioskTransfer();
        }
        finish();
        return;
    }

    const qint64 rowId = currentRow_.load();
    const Movement row = rowId != 0 ? backOffice_.outbox().movement(rowId) : Movement{};
    if (rowId == 0 || row.count <= 0) {
        if (rowId != 0)
            backOffice_.outbox().journalWrite(
                [rowId](sqlite3* db) { return journal::setStep(db, rowId, movement::Dropped); });
        currentRow_ = 0;
        finish();
        return;
    }
    if (!row.mayCredit) {
        // Free play, or e-tickets off for the card, when the count began: the tickets
        // are dropped, as the game's settings say.
        DebugMsg(QStringLiteral("tickets: %1 not credited (free play or e-tickets off when counted)").arg(row.count));
        backOffice_.outbox().journalWrite([rowId](sqlite3* db) { return journal::setStep(db, rowId, movement::Dropped); });
        currentRow_ = 0;
        finish();
        return;
    }
    const QString card = app.ETicketBarcode.get() != Settings::NotBeenSwiped ? app.ETicketBarcode.get() : row.card;
    if (card == Settings::NotBeenSwiped) {
        // Tickets with no card wait for one, also outside swipe-to-collect mode (a game
        // started without a card): a record for no card would be refused.
        collectPending_ = true;
        host_.showSwipeToCollect();
        return;
    }
    collectPending_ = false;
    const Outbox::Submitted handed = backOffice_.AddETicket(rowId, card, app.ETicketBalance);
    if (handed.movement == 0) {
        // Could not be written: the tickets stay held (the reader is out of service
        // meanwhile) and the payout tries again.
        if (counter_)
            counter_->startPayoutTimer(5000);
        return;
    }
    currentRow_ = 0;
    finish();
}

void TicketPayout::bindTickets(const QString& card, bool mayCredit)
{
    backOffice_.outbox().journalWrite([&](sqlite3* db) { return journal::setBinding(db, {card, mayCredit}); });
}

TicketPayout::Collect TicketPayout::collect(const QString& card, const BackOffice::CardAnswer& answer)
{
    if (!answer.answered)
        return Collect::LookUpFailed;
    if (!answer.takesETickets())
        return Collect::CardRefused;
    settings_.ETicketBarcode = card;
    collectPending_ = false;
    if (counter_)
        counter_->startPayoutTimer(50);
    return Collect::Taken;
}

// ---------------------------------------------------------------- resuming

void TicketPayout::importOlderHeldTickets()
{
    const QString path = settings_.file.pellindrowDir() + QStringLiteral("/held-tickets");
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return;
    const QList<QByteArray> lines = f.readAll().split('\n');
    f.close();
    if (lines.isEmpty() || lines.first() != "pellindrow-held-tickets 1" || !lines.contains("end")) {
        JournalMsg(QStringLiteral("held tickets: %1 is not readable; left as it is").arg(path));
        return;
    }
    QMap<QByteArray, QString> values;
    for (const QByteArray& line : lines) {
        const qsizetype eq = line.indexOf('=');
        if (eq > 0)
            values.insert(line.left(eq), QUrl::fromPercentEncoding(line.mid(eq + 1)));
    }
    const QString card = values.value("card", Settings::NotBeenSwiped);
    const QString etickets = values.value("etickets", QStringLiteral("0"));
    const qint64 mark = values.value("handovermark", QStringLiteral("-1")).toLongLong();
    const int worth = settings_.EachTicketWorth;
    const bool ok = backOffice_.outbox().journalWrite([&](sqlite3* db) {
        const QString playCard = values.value("playcard", Settings::NotBeenSwiped);
        if (playCard != Settings::NotBeenSwiped &&
            !journal::setBinding(db, {playCard, values.value("playdisableeticket") == QLatin1String("0")}))
            return false;
        if (numericValue(etickets) <= 0)
            return true;
        // A credit the older reader had handed over already is not handed again.
        if (mark >= 0) {
            Statement handed(db, "SELECT 1 FROM records WHERE id>? AND operation='AddETicket' AND url LIKE ? LIMIT 1");
            handed.bind(1, mark).bind(2, QStringLiteral("%bcode=") + card + QStringLiteral("&%etickets=") + etickets);
            if (handed.step() == SQLITE_ROW)
                return true;
        }
        Movement row;
        row.kind = movement::Tickets;
        row.card = card;
        row.amount = etickets;
        row.count = static_cast<qint64>(numericValue(etickets) / (worth > 0 ? worth : 1));
        row.step = movement::Counting;
        row.notchFalling = values.value("notchfalling") == QLatin1String("1");
        return journal::insert(db, row) != 0;
    });
    if (!ok)
        return;  // tried again at the next opening
    QFile::remove(path);
    QFile::remove(path + QStringLiteral(".new"));
    DebugMsg(QStringLiteral("held tickets: %1 for %2 taken into the journal").arg(etickets, card));
}

void TicketPayout::resume()
{
    Settings& app = settings_;
    if (app.isKiosk() || !counter_ || counter_->counting())
        return;
    importOlderHeldTickets();
    const QList<Movement> held = backOffice_.outbox().journalRead([](sqlite3* db) {
        return journal::rows(db, QStringLiteral("kind=? AND step=?"), {movement::Tickets, movement::Counting});
    });
    // A count's last notch counted with its line still high: down it goes, and the game
    // has the ticket that the count already holds. Whichever open count says so (an
    // older one left open means two), before a new count can raise the line again.
    for (const Movement& m : held) {
        if (!m.notchFalling)
            continue;
        GPIO::Guarded(QStringLiteral("resuming the payout"), [] { GPIO::DigitalWrite(GPIO::NotchPin, GPIO::Low); });
        backOffice_.outbox().journalWrite(
            [&m](sqlite3* db) { return journal::setTicketCount(db, m.id, m.count, m.amount, false); });
    }
    // One count is kept at a time; an older one left open (a cut at the wrong moment)
    // is paid before the newest, one payout each.
    const Movement* row = nullptr;
    for (const Movement& m : held) {
        if (m.count > 0) {
            row = &m;
            break;
        }
        backOffice_.outbox().journalWrite([id = m.id](sqlite3* db) { return journal::setStep(db, id, movement::Dropped); });
    }
    if (!row) {
        // Nothing is held: a payout the last window left hanging refuses no card now.
        if (!counter_->ETicketPayoutTimer.isRunning())
            app.PayingOutNow = false;
        return;
    }
    DebugMsg(QStringLiteral("held tickets: paying out %1 for %2").arg(row->amount, row->card));
    currentRow_ = row->id;
    {
        const auto lock = app.sharedLock();
        app.ETicketBalance = row->amount;
        app.ETicketBarcode = row->card;
        app.PayingOutNow = true;
    }
    counter_->startPayoutTimer(counter_->quietTimeMs());
}

}  // namespace pellindrow
