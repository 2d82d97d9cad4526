#include "game_io/TicketStore.h"

#include "base/Log.h"
#include "base/TextValues.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

// Where a power cut or a kill can strike, and what the next start finds. Every write
// goes to a temporary file that is synced and then renamed over the held file, and the
// folder is synced, so the file is always one whole version: the one before or after.
//
//  1. A notch is raised, not yet saved: the file holds the count without it and the
//     line may be left high. The game has not got that ticket (it counts a notch when
//     the line falls) and keeps asking; the next count's first notch completes it.
//  2. Saved with the notch (notchFalling), the line not yet down: the start brings the
//     line down, the game gets the ticket, the file already has it.
//  3. The line down, notchFalling still set: bringing it down again changes nothing.
//  4. handoverMark set, the outbox record not yet committed: no record after the mark,
//     so the start hands the credit over again.
//  5. The outbox record committed, the file not yet cleared: a record for this card and
//     amount after the mark, so the start only clears the file.
//  6. Cleared: nothing held.

namespace pellindrow {

namespace {

const QByteArray kMagic = QByteArrayLiteral("pellindrow-held-tickets 1");

bool syncPath(const QString& path, int flags)
{
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Always reaches the journal, also with the diagnostic log off: held tickets that
// cannot be read or kept are worth a line there.
void report(const QString& line)
{
    JournalMsg(line);
}

bool writeAll(int fd, const QByteArray& data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

}  // namespace

bool HeldTickets::holdsTickets() const
{
    return numericValue(etickets) > 0 || handoverMark >= 0 || notchFalling;
}

void HeldTickets::clearTickets()
{
    card = QStringLiteral("NOT_BEEN_SWIPED");
    etickets = QStringLiteral("0");
    notchFalling = false;
    handoverMark = -1;
}

TicketStore::TicketStore(QString file) : file_(std::move(file)) {}

QByteArray TicketStore::encode(const HeldTickets& held)
{
    // Card numbers come from a keyboard-like reader: encoded so no read can break a line.
    auto text = [](const QString& value) { return QUrl::toPercentEncoding(value); };
    QByteArray out = kMagic + '\n';
    out += "playcard=" + text(held.playCard) + '\n';
    out += "playdisableeticket=" + text(held.playDisableETicket) + '\n';
    out += "card=" + text(held.card) + '\n';
    out += "etickets=" + text(held.etickets) + '\n';
    out += "notchfalling=" + QByteArray(held.notchFalling ? "1" : "0") + '\n';
    out += "handovermark=" + QByteArray::number(held.handoverMark) + '\n';
    out += "end\n";
    return out;
}

bool TicketStore::decode(const QByteArray& text, HeldTickets& held)
{
    const QList<QByteArray> lines = text.split('\n');
    if (lines.size() < 2 || lines.first() != kMagic || !lines.contains(QByteArrayLiteral("end")))
        return false;
    HeldTickets out;
    for (const QByteArray& line : lines) {
        const qsizetype eq = line.indexOf('=');
        if (eq <= 0)
            continue;
        const QByteArray key = line.left(eq);
        const QString value = QUrl::fromPercentEncoding(line.mid(eq + 1));
        if (key == "playcard")
            out.playCard = value;
        else if (key == "playdisableeticket")
            out.playDisableETicket = value;
        else if (key == "card")
            out.card = value;
        else if (key == "etickets")
            out.etickets = value;
        else if (key == "notchfalling")
            out.notchFalling = value == QLatin1String("1");
        else if (key == "handovermark")
            out.handoverMark = value.toLongLong();
    }
    held = out;
    return true;
}

HeldTickets TicketStore::load()
{
    std::lock_guard lock(mutex_);
    QFile f(file_);
    HeldTickets held;
    if (f.open(QIODevice::ReadOnly)) {
        if (!decode(f.readAll(), held)) {
            const QString line = QStringLiteral("held tickets: %1 is not readable; starting with none").arg(file_);
            report(line);
            held = HeldTickets{};
        }
    }
    held_ = held;
    return held_;
}

HeldTickets TicketStore::current() const
{
    std::lock_guard lock(mutex_);
    return held_;
}

bool TicketStore::update(const std::function<void(HeldTickets&)>& change)
{
    std::lock_guard lock(mutex_);
    change(held_);
    return writeThrough(held_);
}

bool TicketStore::writeThrough(const HeldTickets& held)
{
    const QFileInfo info(file_);
    const QString folder = info.absolutePath();
    const QString temp = file_ + QStringLiteral(".new");
    bool ok = QDir().mkpath(folder);
    if (ok) {
        const int fd = ::open(QFile::encodeName(temp).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ok = fd >= 0;
        if (ok) {
            ok = writeAll(fd, encode(held)) && ::fsync(fd) == 0;
            ::close(fd);
        }
        ok = ok && ::rename(QFile::encodeName(temp).constData(), QFile::encodeName(file_).constData()) == 0;
        ok = ok && syncPath(folder, O_RDONLY | O_DIRECTORY);
    }
    if (!ok && !reportedFailure_) {
        const QString line =
            QStringLiteral("held tickets: %1 cannot be written (%2); a restart now would lose them")
                .arg(file_, QString::fromLocal8Bit(std::strerror(errno)));
        report(line);
    }
    reportedFailure_ = !ok;
    return ok;
}

}  // namespace pellindrow
