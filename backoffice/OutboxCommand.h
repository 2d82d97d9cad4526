#pragma once
// The technician's way into the outbox, from the command line:
//   pellindrow --config FILE outbox list
//   pellindrow --config FILE outbox settle ID delivered|resend
// "list" shows the waiting, unconfirmed and refused records and the journal's rows a
// person should look at (coin-ups owed, tickets held, what the back office refused or
// never answered); "settle" closes an unconfirmed or refused record that the back
// office turned out to have (delivered) or sends it again (resend). It works on the
// store of a reader that is running too.

#include "base/SettingsFile.h"

#include <QStringList>
#include <QTextStream>

namespace pellindrow {

// The lines "list" prints, for the command and the administrator's records window.
bool describeRecords(const QString& folder, QStringList& lines, QString* error);

// `args` are the words after "outbox". Returns the process exit status: 0 done, 1 the
// store or record could not be used, 2 wrong usage.
int runOutboxCommand(const SettingsFile& config, const QStringList& args, QTextStream& out, QTextStream& err);

}  // namespace pellindrow
