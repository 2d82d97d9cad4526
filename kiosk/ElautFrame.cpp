/*
 * Builds the request frames sent to the machine, cuts the received bytes into reply texts and
 * picks fields out of those texts. ReplySplitter carries an unfinished reply between feeds in
 * pending_ and the full length of its run in runLength_, so both start afresh at an ETX. The field
 * functions count positions on a text whose leading STX feed has removed, and give an empty result
 * or 0 when it is too short.
 */
#include "kiosk/ElautFrame.h"

namespace pellindrow::elaut {

char letter(Command command)
{
    switch (command) {
    case Command::Enable: return 'E';
    case Command::Status: return 'S';
    case Command::Disable: return 'D';
    case Command::Transfer: return 'T';
    case Command::Clear: return 'C';
    }
    return '?';
}

const char* name(Command command)
{
    switch (command) {
    case Command::Enable: return "Enable";
    case Command::Status: return "Status";
    case Command::Disable: return "Disable";
    case Command::Transfer: return "Transfer";
    case Command::Clear: return "Clear";
    }
    return "?";
}

quint8 checksumByte(const QByteArray& bytes)
{
    unsigned sum = 0;
    for (char c : bytes)
        sum += static_cast<quint8>(c);
    // For "Q3S" the sum is 81 + 51 + 83 = 215, giving 41, sent as "29". The outer modulo turns 256
    // into 0 when the sum is already a multiple of 256.
    return static_cast<quint8>((256 - sum % 256) % 256);
}

QByteArray checksumText(quint8 value)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray text(2, '0');
    text[0] = hex[value >> 4];
    text[1] = hex[value & 0x0F];
    return text;
}

QByteArray requestFrame(char seqDigit, Command command, char clearArg)
{
    QByteArray body;
    body.append('Q');
    body.append(seqDigit);
    body.append(letter(command));
    if (command == Command::Clear) {
        body.append('=');
        body.append(clearArg);
    }
    QByteArray frame;
    frame.append(STX);
    frame.append(body);
    frame.append(checksumText(checksumByte(body)));
    frame.append(ETX);
    return frame;
}

std::vector<QByteArray> ReplySplitter::feed(const QByteArray& bytes)
{
    std::vector<QByteArray> replies;
    qsizetype from = 0;
    for (;;) {
        const qsizetype end = bytes.indexOf(ETX, from);
        const qsizetype length = (end < 0 ? bytes.size() : end) - from;
        pending_.append(bytes.constData() + from, length);
        runLength_ += length;
        // Trimmed by the length of the whole run, not of what this feed brought, so that
        // any split of the same bytes keeps the same ones.
        if (runLength_ > kMaxPending)
            keepFromLastSTX();
        if (end < 0)
            break;
        // Empty alone is not noise: two ETX in a row give an empty reply, which is still handed
        // back.
        const bool noiseOnly = runLength_ > kMaxPending && pending_.isEmpty();
        QByteArray reply = std::move(pending_);
        pending_ = QByteArray();
        runLength_ = 0;
        from = end + 1;
        if (noiseOnly)
            continue;
        if (reply.startsWith(STX))
            reply.remove(0, 1);
        replies.push_back(std::move(reply));
    }
    return replies;
}

void ReplySplitter::keepFromLastSTX()
{
    const qsizetype start = pending_.lastIndexOf(STX);
    // The STX itself counts towards the limit.
    if (start < 0 || pending_.size() - start > kMaxPending)
        pending_.clear();
    else
        pending_.remove(0, start);
}

QByteArray character5(const QByteArray& reply)
{
    return reply.size() >= 5 ? reply.mid(4, 1) : QByteArray();
}

QByteArray statusPoints(const QByteArray& reply)
{
    const auto n = reply.size();
    // A 10-character text gives characters 7 and 8; one of exactly 8 gives an empty field.
    return n >= 8 ? reply.mid(6, n - 8) : QByteArray();
}

QByteArray transferredPoints(const QByteArray& reply)
{
    const auto n = reply.size();
    return n >= 8 ? reply.mid(4, n - 8) : QByteArray();
}

char clearArgument(const QByteArray& reply)
{
    return reply.size() >= 3 ? reply.at(reply.size() - 3) : 0;
}

}  // namespace pellindrow::elaut
