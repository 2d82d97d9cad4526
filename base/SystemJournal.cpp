/*
 * Writes diagnostic lines to a descriptor in the form its reader expects. writeDiagnostic asks
 * isJournalStream on each call whether to put a priority or a time stamp in front, and Qt's
 * messages reach it through the handler installed at the end. No state is kept between calls.
 */
#include "base/SystemJournal.h"

#include <QDateTime>
#include <QStringList>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace pellindrow {

bool isJournalStream(int fd)
{
    // The variable holds "device:inode" and is inherited by child processes, so its presence alone
    // does not show that this descriptor still leads to the journal; the numbers must match too.
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream)
        return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2)
        return false;
    struct stat st {};
    return fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

void writeDiagnostic(LogPriority priority, const QString& message, int fd)
{
    const bool journal = isJournalStream(fd);
    QByteArray out;
    // The journal stamps each line itself and stores one entry per line, so every
    // line of a message carries the priority.
    const QString stamp =
        journal ? QString() : QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz "));
    const QByteArray prefix = journal ? "<" + QByteArray::number(static_cast<int>(priority)) + ">" : QByteArray();
    for (const QString& line : QString(message).replace(QLatin1Char('\r'), QLatin1Char('\n')).split(QLatin1Char('\n'))) {
        // "a\r\nb" splits into "a", "" and "b", and the empty piece is dropped. An empty message
        // still gives one line.
        if (line.isEmpty() && message.size() > 0)
            continue;
        out += prefix + (stamp + QStringLiteral("pellindrow: ") + line).toUtf8() + '\n';
    }
    const char* data = out.constData();
    qsizetype left = out.size();
    // write may take only part of the buffer, so the rest is offered again; an error drops what is
    // left.
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n <= 0)
            return;
        data += n;
        left -= n;
    }
}

namespace {

void journalMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    LogPriority priority = LogPriority::Info;
    switch (type) {
    case QtDebugMsg:
        priority = LogPriority::Debug;
        break;
    case QtInfoMsg:
        priority = LogPriority::Info;
        break;
    case QtWarningMsg:
        priority = LogPriority::Warning;
        break;
    case QtCriticalMsg:
    case QtFatalMsg:
        priority = LogPriority::Error;
        break;
    }
    writeDiagnostic(priority, message);
    // The abort comes after the write, so the fatal message is already out.
    if (type == QtFatalMsg)
        std::abort();
}

}  // namespace

void installJournalMessageHandler()
{
    qInstallMessageHandler(journalMessageHandler);
}

}  // namespace pellindrow
