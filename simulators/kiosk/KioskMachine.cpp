/*
 * Plays the kiosk's end of a request and reply protocol on byte arrays. receive() collects bytes
 * up to an end mark, checks the frame's shape and checksum, and passes a good one to answer(),
 * which first changes the machine's state and then builds the reply. The chosen behaviour mostly
 * bends the finished reply, so a command can take effect even when its answer is missing or wrong.
 * One mutex guards the state, so points can be won on one thread while another feeds requests.
 */
#include "KioskMachine.h"

#include "kiosk/ElautFrame.h"

namespace pellindrow::sim {

namespace {
struct Named {
    KioskBehaviour b;
    const char* name;
};
constexpr Named kNames[] = {
    {KioskBehaviour::Normal, "normal"},
    {KioskBehaviour::Silent, "silent"},
    {KioskBehaviour::Garbage, "garbage"},
    {KioskBehaviour::WrongLetter, "wrong-letter"},
    {KioskBehaviour::TwoRepliesInOneBurst, "two-in-one-burst"},
    {KioskBehaviour::ClearRefused, "clear-refused"},
    {KioskBehaviour::KeepsPointsAfterClear, "keeps-points-after-clear"},
    {KioskBehaviour::Vanished, "vanished"},
};

// Steps round E, S, D, T, C and back to E, so the result is still a command letter but differs
// from the one asked. C falls to the default.
char otherLetter(char c)
{
    switch (c) {
    case 'E': return 'S';
    case 'S': return 'D';
    case 'D': return 'T';
    case 'T': return 'C';
    default: return 'E';
    }
}
}  // namespace

const char* behaviourName(KioskBehaviour b)
{
    for (const auto& n : kNames)
        if (n.b == b)
            return n.name;
    return "?";
}

std::optional<KioskBehaviour> behaviourFromName(const QString& name)
{
    for (const auto& n : kNames)
        if (name == QLatin1String(n.name))
            return n.b;
    return std::nullopt;
}

QByteArray KioskMachine::frame(const QByteArray& text)
{
    QByteArray out;
    out.append(elaut::STX);
    out.append(text);
    out.append(elaut::checksumText(elaut::checksumByte(text)));
    out.append(elaut::ETX);
    return out;
}

QByteArray KioskMachine::receive(const QByteArray& bytes)
{
    std::lock_guard lock(mutex_);
    pending_.append(bytes);
    QByteArray out;
    for (;;) {
        const auto end = pending_.indexOf(elaut::ETX);
        if (end < 0)
            break;
        // Without its ETX the shortest request is 6 bytes: STX, Q, digit, letter and two checksum
        // characters. Bytes after the ETX stay in pending_ for the next pass or call.
        QByteArray f = pending_.left(end);
        pending_.remove(0, end + 1);
        // STX Q digit cmd [= arg] chk chk
        const bool shapeOk = f.size() >= 6 && f.at(0) == elaut::STX && f.at(1) == 'Q'
            && f.at(2) >= '0' && f.at(2) <= '9';
        if (!shapeOk) {
            ++counters_.badFrames;
            continue;
        }
        // Dropping STX and the two checksum characters leaves 3 bytes, as in Q3S, or 5 for a
        // Clear, as in Q3C=1, whose argument is at index 4.
        const QByteArray body = f.mid(1, f.size() - 3);
        const QByteArray chk = f.right(2);
        const char cmd = f.at(3);
        const bool lengthOk = (cmd == 'C') ? body.size() == 5 && body.at(3) == '=' : body.size() == 3;
        if (!lengthOk || chk != elaut::checksumText(elaut::checksumByte(body))
            || QByteArray("ESDTC").indexOf(cmd) < 0) {
            ++counters_.badFrames;
            continue;
        }
        ++counters_.requests;
        // Credited after the frame has passed its checks but before answer(), so the reply to this
        // very request already counts the points. Zeroing winBefore_ makes it happen once.
        if (winBefore_ == cmd) {
            winBefore_ = 0;
            points_ += winBeforePoints_;
            counters_.pointsWon += winBeforePoints_;
        }
        if (log_.size() >= 4096)
            log_.remove(0, 1);
        log_.append(cmd);
        // An ignored request is still counted and logged, and still sets off a waiting win, but
        // the command itself has no effect.
        if (ignored_.contains(cmd))
            continue;
        // answer() runs under the lock taken above. The mutex is not recursive, so answer() must
        // use the fields and not the locking getters.
        out.append(answer(f.at(2), cmd, cmd == 'C' ? body.at(4) : 0));
    }
    return out;
}

// The machine's replies: 'A' digit letter '=' then
//   Enable, Disable, Clear:  ack
//   Status:                  state '=' points
//   Transfer:                points '=' argument
// then the two checksum characters.
QByteArray KioskMachine::answer(char seq, char command, char argument)
{
    QByteArray text;
    text.append('A');
    text.append(seq);
    text.append(command);
    text.append('=');
    switch (command) {
    case 'E':
        ++counters_.enables;
        enabled_ = true;
        text.append('1');
        break;
    case 'S':
        ++counters_.statuses;
        text.append(forcedState_ ? forcedState_ : (enabled_ ? '2' : '1'));
        text.append('=');
        text.append(QByteArray::number(points_));
        break;
    case 'D':
        ++counters_.disables;
        enabled_ = false;
        text.append('1');
        break;
    case 'T':
        ++counters_.transfers;
        // The argument runs from 1 to 9, then 0, then 1 again. A Clear must repeat the one from
        // the latest Transfer.
        transferArg_ = static_cast<char>('0' + (++transferCount_ % 10));
        text.append(QByteArray::number(points_));
        text.append('=');
        text.append(transferArg_);
        break;
    case 'C': {
        ++counters_.clears;
        const bool ok = argument == transferArg_ && behaviour_ != KioskBehaviour::ClearRefused;
        text.append(ok ? '1' : '0');
        if (ok && behaviour_ != KioskBehaviour::KeepsPointsAfterClear) {
            // Removes the points as they stand now, not the figure the Transfer reported. Adding
            // them to pointsCleared keeps won = cleared + wiped + points.
            counters_.pointsCleared += points_;
            points_ = 0;
            ++counters_.clearsDone;
        }
        break;
    }
    }

    switch (behaviour_) {
    case KioskBehaviour::Silent:
    case KioskBehaviour::Vanished:
        return {};
    case KioskBehaviour::Garbage:
        return QByteArray("\x7f~?noise#\x11") + elaut::ETX;
    case KioskBehaviour::WrongLetter:
        // Index 2 is the letter after A and the digit. It is swapped before framing, so the
        // checksum still fits and only the letter is wrong.
        text[2] = otherLetter(command);
        return frame(text);
    case KioskBehaviour::TwoRepliesInOneBurst: {
        QByteArray extra("A");
        extra.append(seq);
        extra.append(otherLetter(command));
        extra.append("=1");
        return frame(text) + frame(extra);
    }
    default:
        return frame(text);
    }
}

void KioskMachine::setBehaviour(KioskBehaviour b)
{
    std::lock_guard lock(mutex_);
    behaviour_ = b;
}

KioskBehaviour KioskMachine::behaviour() const
{
    std::lock_guard lock(mutex_);
    return behaviour_;
}

void KioskMachine::win(int points)
{
    std::lock_guard lock(mutex_);
    points_ += points;
    counters_.pointsWon += points;
}

bool KioskMachine::play(int points)
{
    // One lock spans the test and the credit, so a Disable on another thread cannot fall between
    // them.
    std::lock_guard lock(mutex_);
    if (!enabled_)
        return false;
    points_ += points;
    counters_.pointsWon += points;
    return true;
}

void KioskMachine::winJustBefore(char command, int points)
{
    std::lock_guard lock(mutex_);
    winBefore_ = command;
    winBeforePoints_ = points;
}

void KioskMachine::operatorReset()
{
    std::lock_guard lock(mutex_);
    counters_.pointsWiped += points_;
    points_ = 0;
}

void KioskMachine::setIgnored(const QByteArray& letters)
{
    std::lock_guard lock(mutex_);
    ignored_ = letters;
}

void KioskMachine::forceState(char state)
{
    std::lock_guard lock(mutex_);
    forcedState_ = state;
}

KioskMachine::Counters KioskMachine::counters() const
{
    std::lock_guard lock(mutex_);
    return counters_;
}

int KioskMachine::points() const
{
    std::lock_guard lock(mutex_);
    return points_;
}

bool KioskMachine::enabled() const
{
    std::lock_guard lock(mutex_);
    return enabled_;
}

QByteArray KioskMachine::commandLog() const
{
    std::lock_guard lock(mutex_);
    return log_;
}

void KioskMachine::reset()
{
    std::lock_guard lock(mutex_);
    pending_.clear();
    behaviour_ = KioskBehaviour::Normal;
    points_ = 0;
    enabled_ = false;
    forcedState_ = 0;
    ignored_.clear();
    transferArg_ = '0';
    transferCount_ = 0;
    winBefore_ = 0;
    winBeforePoints_ = 0;
    counters_ = {};
    log_.clear();
}

}  // namespace pellindrow::sim
