#include "backoffice/OutboxCommand.h"

#include "backoffice/Outbox.h"

namespace pellindrow {

namespace {
const char* const kUsage = "usage: pellindrow --config FILE outbox list\n"
                           "       pellindrow --config FILE outbox settle ID delivered|resend\n";
}

int runOutboxCommand(const SettingsFile& config, const QStringList& args, QTextStream& out, QTextStream& err)
{
    const QString folder = config.outboxDir();
    QString error;
    if (args.size() == 1 && args[0] == QLatin1String("list")) {
        QList<Outbox::Record> records;
        if (!Outbox::listRecords(folder, records, &error)) {
            err << "pellindrow: " << error << '\n';
            return 1;
        }
        int unconfirmed = 0;
        for (const Outbox::Record& r : records) {
            unconfirmed += r.unconfirmed ? 1 : 0;
            out << r.id << '\t' << (r.unconfirmed ? "unconfirmed" : "waiting") << '\t' << r.operation << '\t'
                << r.madeAt.toString(Qt::ISODate) << '\t' << "attempts " << r.attempts << '\t' << "last "
                << r.lastError << '\t' << (r.recordId.isEmpty() ? QStringLiteral("-") : r.recordId) << '\t' << r.url
                << '\n';
        }
        out << (records.size() - unconfirmed) << " waiting, " << unconfirmed << " unconfirmed\n";
        return 0;
    }
    if (args.size() == 3 && args[0] == QLatin1String("settle")) {
        bool ok = false;
        const qint64 id = args[1].toLongLong(&ok);
        const bool resend = args[2] == QLatin1String("resend");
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
    err << kUsage;
    return 2;
}

}  // namespace pellindrow
