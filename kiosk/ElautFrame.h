#pragma once
// The bytes of the Elaut serial protocol: request frames, their checksum, and the
// splitting of received bytes into reply texts. No I/O and no state beyond the
// bytes not yet ended by an ETX, so both the reader and the machine simulator use it.

#include <QByteArray>

#include <vector>

namespace pellindrow::elaut {

constexpr char STX = 0x02;
constexpr char ETX = 0x03;

enum class Command { Enable, Status, Disable, Transfer, Clear };

// The command's letter on the wire: E, S, D, T, C.
char letter(Command command);
// "Enable", "Status", ... (used in diagnostics and benches).
const char* name(Command command);

// Two's complement of the byte sum of `bytes`, as the byte that makes the sum 0 mod 256.
quint8 checksumByte(const QByteArray& bytes);
// The checksum as sent: two upper-case hexadecimal characters. A value below 0x10
// (only Clear can make one) keeps its leading zero, so every frame has the same shape.
QByteArray checksumText(quint8 value);

// STX 'Q' digit command [ '=' arg ] checksum(2) ETX. `seqDigit` is '0'..'9'; `clearArg`
// is used by Clear only.
QByteArray requestFrame(char seqDigit, Command command, char clearArg = 0);

// Collects received bytes and hands back the reply texts they complete: the bytes up
// to each ETX, without the ETX and without a first STX. Bytes after the last ETX are
// kept for the next feed, but never more than kMaxPending of them: a reply is a few
// dozen bytes, so a longer run without an ETX is line noise, and a noisy line left for
// months must not grow the reader's memory. Of such a run only the bytes from its last
// STX are kept (a reply may be starting there), and its ETX ends a reply only when
// they reach it; a run of noise alone gives no reply. The result depends on the bytes
// alone, never on how the line happened to split them.
class ReplySplitter {
public:
    static constexpr int kMaxPending = 256;

    std::vector<QByteArray> feed(const QByteArray& bytes);
    void clear()
    {
        pending_.clear();
        runLength_ = 0;
    }
    int pendingBytes() const { return static_cast<int>(pending_.size()); }

private:
    void keepFromLastSTX();

    QByteArray pending_;
    qsizetype runLength_ = 0;  // bytes since the last ETX, whether kept or not
};

// Fields of reply texts (positions counted from 1 on the text, n its length).
// Character 5: machine state of a Status reply, acknowledgement of Disable and Clear.
QByteArray character5(const QByteArray& reply);
// Status: characters 7 to n - 2.
QByteArray statusPoints(const QByteArray& reply);
// Transfer: characters 5 to n - 4.
QByteArray transferredPoints(const QByteArray& reply);
// Transfer: character n - 2, echoed in the next Clear; 0 when the text is shorter than 3.
char clearArgument(const QByteArray& reply);

}  // namespace pellindrow::elaut
