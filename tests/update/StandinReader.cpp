// A stand-in for the reader in install tests and the install fault run: it starts the
// way the reader does (Updater::BeforeStart: the lock, the restore or roll-back, the
// update arguments), records that it ran, and then does what its own executable file
// says in a trailer after the ELF image ("PELLINDROW-STANDIN <version> <behaviour>"),
// so a release's executable is good or broken in itself:
//   confirm - confirms as the reader does once its main window is up, and ends;
//   crash   - aborts before confirming;
//   exit    - ends with status 1 before confirming;
//   hang    - waits to be killed, never confirming.
// The record goes to $STANDIN_RECORD (else "launched" in the program folder's parent):
// one line "<version> <behaviour> (<update status>) <arguments...>".

#include "update/UpdateStatus.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (!pellindrow::Updater::BeforeStart(argc, argv))
        return 3;
    QFile self(QStringLiteral("/proc/self/exe"));
    QByteArray version = "?", behaviour = "confirm";
    if (self.open(QIODevice::ReadOnly)) {
        self.seek(std::max<qint64>(0, self.size() - 256));
        const QByteArray tail = self.readAll();
        const qsizetype at = tail.lastIndexOf("PELLINDROW-STANDIN ");
        if (at >= 0) {
            const QList<QByteArray> words = tail.mid(at).trimmed().split(' ');
            version = words.value(1, version);
            behaviour = words.value(2, behaviour);
        }
    }
    // What the start said about an update, then the arguments it left.
    QByteArray line = version + ' ' + behaviour + " (" + pellindrow::Updater::StartupStatusText().toUtf8() + ')';
    for (int i = 1; i < argc; ++i)
        line += ' ' + QByteArray(argv[i]);
    QString record = qEnvironmentVariable("STANDIN_RECORD");
    if (record.isEmpty())
        record = QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).absolutePath() +
                 QStringLiteral("/../launched");
    QFile out(record);
    if (out.open(QIODevice::Append)) {
        out.write(line + '\n');
        out.close();
    }
    if (behaviour == "crash")
        std::abort();
    if (behaviour == "exit")
        return 1;
    if (behaviour == "hang") {
        for (;;)
            ::pause();
    }
    pellindrow::Updater::ConfirmRunning(qEnvironmentVariable("STANDIN_HIGHEST"));
    return 0;
}
