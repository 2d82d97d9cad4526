#include "kiosk/Elaut.h"

#include "base/Clock.h"
#include "base/TextValues.h"
#include "kiosk/ElautLine.h"

namespace pellindrow {

// The points of one transaction are a row of the reader's journal (kiosk): read after
// the machine is disabled, recorded at the back office under a record id, and cleared
// from the machine only once the back office has confirmed them (the table of what a
// power cut leaves is the journal's). JustClearedBalance, kept by the host, is the
// machine-side guard: points of the last transfer the machine acknowledged as cleared.
// The next poll must read 0; until one has, nothing is offered again.

namespace {

constexpr int kReplyTicks = 50;  // about 833 ms

bool isBlank(const QByteArray& field)
{
    return field == " ";
}

}  // namespace

Elaut::Elaut(ElautLine& line, Host& host) : line_(line), host_(host)
{
    const QString kept = host_.loadJustCleared();
    justCleared_ = numericValue(kept) > 0 ? kept : QStringLiteral("0");
}

QString Elaut::JustClearedBalance() const
{
    std::lock_guard lock(clearedMutex_);
    return justCleared_;
}

void Elaut::setJustClearedBalance(const QString& value)
{
    {
        std::lock_guard lock(clearedMutex_);
        justCleared_ = value;
    }
    if (!host_.keepJustCleared(value))
        log(QStringLiteral("JustClearedBalance could not be saved"));
}

// The guard goes only once the journal has let it go too: while the journal still
// holds it, the machine must stay disabled (the enable tick asks again), or a restart
// would take the next winnings for the last transfer's points and have staff reset
// them without credit.
void Elaut::endJustCleared()
{
    if (!host_.keepJustCleared(QStringLiteral("0"))) {
        log(QStringLiteral("JustClearedBalance could not be reset; the machine stays disabled"));
        return;
    }
    std::lock_guard lock(clearedMutex_);
    justCleared_ = QStringLiteral("0");
}

void Elaut::resetForStart()
{
    errorPass_ = 0;
    GettingPoints = false;
}

char Elaut::Getseqnum()
{
    if (seqnum <= 8)
        ++seqnum;
    else
        seqnum = 0;
    return static_cast<char>('0' + seqnum);
}

QByteArray& Elaut::field(elaut::Command command)
{
    switch (command) {
    case elaut::Command::Enable: return LastEnable;
    case elaut::Command::Status: return LastStatus;
    case elaut::Command::Disable: return LastDisable;
    case elaut::Command::Transfer: return LastTransfer;
    case elaut::Command::Clear: return LastClear;
    }
    return LastEnable;
}

void Elaut::failed()
{
    const int count = ++errorPass_;
    host_.offline(count);
}

QByteArray Elaut::exchange(elaut::Command command)
{
    using elaut::Command;
    char argument = 0;
    if (command == Command::Clear) {
        // Without a usable Transfer reply there is nothing to echo: the Clear is not
        // sent and counts as refused.
        if (LastTransfer.size() < 3) {
            LastClear.clear();
            return {};
        }
        argument = elaut::clearArgument(LastTransfer);
    }
    QByteArray& reply = field(command);
    reply = " ";
    const QByteArray frame = elaut::requestFrame(Getseqnum(), command, argument);

    bool send = true;
    if (command == Command::Enable || command == Command::Status) {
        if (!line_.open()) {
            failed();
            send = false;
        }
    }
    if (send)
        line_.write(frame);

    Clock& clock = Clock::instance();
    const qint64 start = clock.ticks();
    for (;;) {
        pollLine();
        if (!isBlank(reply) || clock.ticks() - start >= kReplyTicks)
            break;
        clock.yieldThread();
        clock.sleepMs(1);
    }
    if (isBlank(reply)) {
        failed();
        return {};
    }
    return reply;
}

void Elaut::pollLine()
{
    const QByteArray bytes = line_.readAvailable();
    if (bytes.isEmpty())
        return;
    const auto replies = splitter_.feed(bytes);
    if (replies.empty())
        return;
    // Several replies in one burst: only the last one is filed.
    lastresponse = replies.back();
    SerialAnswer();
}

void Elaut::SerialAnswer()
{
    if (lastresponse.size() < 3)
        return;
    switch (lastresponse.at(2)) {
    case 'E': LastEnable = lastresponse; break;
    case 'S': LastStatus = lastresponse; break;
    case 'D': LastDisable = lastresponse; break;
    case 'T': LastTransfer = lastresponse; break;
    case 'C': LastClear = lastresponse; break;
    default: break;
    }
}

Elaut::Points Elaut::GetPoints(const QString& balanceBefore)
{
    Points result;
    const QByteArray status = Status();
    result.points = QString::fromLatin1(elaut::statusPoints(status));
    const double points = numericValue(result.points);
    const double balance = numericValue(balanceBefore);

    // The clear check comes first and wins: points shown after a credited transfer
    // are the same points, never a new win, so they must not start a count.
    // A Status that got no reply says nothing about the machine, so it neither ends
    // nor trips the check.
    if (!status.isEmpty() && numericValue(JustClearedBalance()) > 0) {
        if (points == 0) {
            log(QStringLiteral("reseting JustClearedBalance to 0"));
            endJustCleared();
        } else {
            log(QStringLiteral("JustClearedBalance>0 and we didnt get 0 on first pass"));
            stillAdding_ = false;
            GettingPointsPass = 3;
            result.uncleared = true;
            return result;
        }
    }

    if (points > balance) {
        GettingPointsPass = 0;
        stillAdding_ = true;
    } else if (points + balance > 0) {
        if (GettingPointsPass <= 2) {
            stillAdding_ = true;
            ++GettingPointsPass;
        } else {
            stillAdding_ = false;
            GettingPointsPass = 3;
        }
    }
    return result;
}

QString Elaut::DIsableandGetPoints()
{
    log(QStringLiteral("Method Elaut.DisableandGetPoints called"));
    if (elaut::character5(Status()) != "2")
        return {};
    if (elaut::character5(Disable()) != "1")
        return {};
    if (numericValue(JustClearedBalance()) > 0) {
        // The machine has not yet been seen empty since the last credited transfer:
        // whatever it holds may be those points.
        log(QStringLiteral("Points not written: last transfer not seen cleared"));
        return {};
    }
    const QByteArray status = Status();
    if (status.isEmpty())
        return {};
    const QString points = QString::fromLatin1(elaut::statusPoints(status));
    if (numericValue(points) <= 0)
        return {};
    log(QStringLiteral("Points being written to account"));
    return points;
}

bool Elaut::TransferAndClear(const QString& points)
{
    Transfer();
    const QString transferred = QString::fromLatin1(elaut::transferredPoints(LastTransfer));
    // The guard holds the points the machine gave up, or those recorded when its
    // Transfer reply said none.
    setJustClearedBalance(numericValue(transferred) > 0 ? transferred : points);
    log(QStringLiteral("Points Transfer Confirmed - Clearing"));
    if (elaut::character5(Clear()) != "1")
        return false;
    log(QStringLiteral("Cleared Successfully"));
    return true;
}

void Elaut::FinishTransaction()
{
    host_.restartPollsLater(75);
}

}  // namespace pellindrow
