#include "kiosk/Elaut.h"

#include "base/Clock.h"
#include "base/TextValues.h"
#include "kiosk/ElautLine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace pellindrow {

// Where a power cut can leave the points of one transaction, and what the reader does
// after the restart. JustClearedBalance is written to its file (atomically, by
// rename) *before* the back office is asked to record the points, and set back to
// "0" only when the back office refused, or when a poll has seen the machine at 0.
//
//  cut after                    machine   back office   file   after restart
//  status / disable             points    nothing       0      points polled and offered again
//  file written, request out    points    ? (maybe)     N      poll sees points: out of order,
//                                                              "Reset Yellow Kiosk" (never a
//                                                              second credit; staff settle it)
//  record refused, file reset   points    nothing       0      offered again
//  record confirmed             points    N             N      out of order, "Reset Yellow Kiosk"
//  transfer / clear sent        points?   N             N      as above while points remain;
//                                                              a poll that reads 0 resets the file
//
// The one thing that must never happen is a second credit of points the back office
// already has; a stranded amount waits for a person instead.

namespace {

constexpr int kReplyTicks = 50;  // about 833 ms

bool isBlank(const QByteArray& field)
{
    return field == " ";
}

QString readCleared(const QString& file)
{
    if (file.isEmpty())
        return QStringLiteral("0");
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("0");
    const QString text = QString::fromLatin1(f.readAll()).trimmed();
    return numericValue(text) > 0 ? text : QStringLiteral("0");
}

}  // namespace

Elaut::Elaut(ElautLine& line, Hooks hooks, QString stateFile)
    : line_(line), hooks_(std::move(hooks)), stateFile_(std::move(stateFile))
{
    justCleared_ = readCleared(stateFile_);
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
    if (stateFile_.isEmpty())
        return;
    QDir().mkpath(QFileInfo(stateFile_).absolutePath());
    QSaveFile f(stateFile_);
    if (f.open(QIODevice::WriteOnly)) {
        f.write(value.toLatin1());
        if (f.commit())
            return;
    }
    log(QStringLiteral("JustClearedBalance could not be saved"));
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
    if (hooks_.offline)
        hooks_.offline(count);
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
            setJustClearedBalance(QStringLiteral("0"));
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

void Elaut::DIsableandGetPoints(Transaction& t)
{
    log(QStringLiteral("Method Elaut.DisableandGetPoints called"));
    auto finish = [this] {
        if (hooks_.restartPollsLater)
            hooks_.restartPollsLater(75);
    };
    if (elaut::character5(Status()) != "2")
        return finish();
    if (elaut::character5(Disable()) != "1")
        return finish();
    if (numericValue(JustClearedBalance()) > 0) {
        // The machine has not yet been seen empty since the last credited transfer:
        // whatever it holds may be those points.
        log(QStringLiteral("Points not written: last transfer not seen cleared"));
        return finish();
    }

    log(QStringLiteral("Points being written to account"));
    if (numericValue(t.balance) > 0)
        setJustClearedBalance(t.balance);
    const QString answer = hooks_.recordPoints ? hooks_.recordPoints(t.barcode, t.balance) : QString();
    if (answer.compare(QLatin1String("1"), Qt::CaseInsensitive) != 0) {
        log(QStringLiteral("Points Transfer Not Confirmed"));
        setJustClearedBalance(QStringLiteral("0"));
        return finish();
    }
    t.recorded = true;

    Transfer();
    t.balance = QString::fromLatin1(elaut::transferredPoints(LastTransfer));
    if (numericValue(t.balance) > 0)
        setJustClearedBalance(t.balance);
    log(QStringLiteral("Points Transfer Confirmed - Clearing"));

    if (elaut::character5(Clear()) != "1")
        return finish();

    t.balance = QStringLiteral("0");
    t.cleared = true;
    log(QStringLiteral("Cleared Successfully"));
    finish();
}

}  // namespace pellindrow
