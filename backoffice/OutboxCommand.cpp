/*
 * Turns the words after "outbox" into a look at the reader's store or a change to one record in
 * it. Listing and settling both go through the static functions of Outbox with the configured
 * folder, so no Outbox object or sender thread is started here. The listing is built as plain
 * lines first and printed only when complete, which lets another caller show the same lines
 * elsewhere.
 */
#include "backoffice/OutboxCommand.h"

#include "backoffice/Outbox.h"

namespace pellindrow {

namespace {
// Pending and Sending share one word, because to a technician a record in flight is still not
// delivered.
const char* stateName(Outbox::State state)
{
    switch (state) {
    case Outbox::Pending:
    case Outbox::Sending:
        return "waiting";
    case Outbox::Unconfirmed:
        return "unconfirmed";
    case Outbox::Refused:
        return "refused";
    case Outbox::Delivered:
        return "delivered";
    case Outbox::Reconciled:
        return "reconciled";
    }
    return "?";
}

const char* const kUsage = "usage: pellindrow --config FILE outbox list\n"
                           "       pellindrow --config FILE outbox settle ID delivered|resend\n";
}

bool describeRecords(const QString& folder, QStringList& lines, QString* error)
{
    QList<Outbox::Record> records;
    QList<Movement> attention;
    JournalTotals totals;
    // Both reads come before the first line is added, so on failure `lines` is left as it was and
    // `error` tells why.
    if (!Outbox::listRecords(folder, records, error) || !Outbox::listMovements(folder, attention, totals, error))
        return false;
    // Indexed by the stored state number, 0 (Pending) to 5 (Refused); a new state in the enum
    // needs a larger array.
    int counts[6] = {};
    for (const Outbox::Record& r : records) {
        ++counts[r.state];
        // The url goes in with the last arg() call, so an escape in it such as "%20" is not taken
        // for a place marker by a later one.
        lines << QStringLiteral("%1\t%2\t%3\t%4\tattempts %5\tlast %6\t%7\t%8")
                     .arg(r.id)
                     .arg(QLatin1String(stateName(r.state)), r.operation, r.madeAt.toString(Qt::ISODate))
                     .arg(r.attempts)
                     .arg(r.lastError)
                     .arg(r.recordId.isEmpty() ? QStringLiteral("-") : r.recordId, r.url);
    }
    lines << QStringLiteral("%1 waiting, %2 unconfirmed, %3 refused")
                 .arg(counts[Outbox::Pending] + counts[Outbox::Sending])
                 .arg(counts[Outbox::Unconfirmed])
                 .arg(counts[Outbox::Refused]);
    // The journal's rows a person should look at: coin-ups owed, tickets held, and what
    // the back office refused or never answered.
    for (const Movement& m : attention)
        lines << QStringLiteral("journal %1\t%2\t%3\t%4\t%5\t%6\trecord %7\t%8")
                     .arg(m.id)
                     .arg(m.kind, m.card, m.amount, m.step, m.answer.isEmpty() ? QStringLiteral("-") : m.answer)
                     .arg(m.record)
                     .arg(m.madeAt.toString(Qt::ISODate));
    lines << QStringLiteral("%1 coin-ups owed, %2 tickets held, %3 tickets refused, %4 plays refused after their coin-up")
                 .arg(totals.coinsOwed)
                 .arg(totals.ticketsHeld)
                 .arg(totals.ticketsRefused)
                 .arg(totals.playsRefusedAfterCoin);
    return true;
}

int runOutboxCommand(const SettingsFile& config, const QStringList& args, QTextStream& out, QTextStream& err)
{
    const QString folder = config.outboxDir();
    QString error;
    if (args.size() == 1 && args[0] == QLatin1String("list")) {
        QStringList lines;
        if (!describeRecords(folder, lines, &error)) {
            err << "pellindrow: " << error << '\n';
            return 1;
        }
        for (const QString& line : lines)
            out << line << '\n';
        return 0;
    }
    if (args.size() == 3 && args[0] == QLatin1String("settle")) {
        bool ok = false;
        const qint64 id = args[1].toLongLong(&ok);
        const bool resend = args[2] == QLatin1String("resend");
        // Checked before the store is touched: "abc" fails the conversion, "0" and "-3" fail the
        // range, and any last word but the two known ones ends in the usage text.
        if (!ok || id <= 0 || (!resend && args[2] != QLatin1String("delivered"))) {
            err << kUsage;
            return 2;
        }
        if (!Outbox::settleRecord(folder, id, resend, &error)) {
            err << "pellindrow: " << error << '\n';
            return 1;
        }
        out << "record " << id << (resend ? " will be sent again\n" : " settled as delivered\n");
        return 0;
    }
    // Reached for no words, an unknown word or a wrong count, such as "list" with something after
    // it.
    err << kUsage;
    return 2;
}

}  // namespace pellindrow
