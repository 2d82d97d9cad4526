// The kiosk's serial replies. Input: one byte k (taken mod 16), then k chunk lengths,
// then the bytes the machine sends. The bytes are cut into replies once whole and once
// in the given chunks (a serial line delivers any split); both must give the same
// replies. The same chunks then answer a points poll and a points transaction, every
// reply must be filed under its own command letter, and the transaction may offer only
// the points of its last Status, and clear only after a Transfer.

#include "base/Clock.h"
#include "base/TextValues.h"
#include "kiosk/Elaut.h"
#include "kiosk/ElautFrame.h"
#include "kiosk/ElautLine.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

using namespace pellindrow;

namespace {

[[noreturn]] void fail(const char* what, const QByteArray& detail)
{
    std::fprintf(stderr, "kiosk_fuzz: %s: %s\n", what, detail.toHex(' ').constData());
    std::abort();
}

// A line that answers with the chunks, one per read, whatever is written.
class ChunkLine final : public ElautLine {
public:
    explicit ChunkLine(std::deque<QByteArray> chunks) : chunks_(std::move(chunks)) {}
    bool open() override { return true; }
    bool isOpen() const override { return true; }
    bool write(const QByteArray&) override { return true; }
    QByteArray readAvailable() override
    {
        if (chunks_.empty())
            return {};
        QByteArray next = chunks_.front();
        chunks_.pop_front();
        return next;
    }
    void drainFlushClose() override {}

private:
    std::deque<QByteArray> chunks_;
};

void checkFields(const QByteArray& reply)
{
    const qsizetype n = reply.size();
    const QByteArray c5 = elaut::character5(reply);
    if (c5 != (n >= 5 ? reply.mid(4, 1) : QByteArray()))
        fail("character 5 misread", reply);
    // Characters 7 .. n-2 and 5 .. n-4, counted from 1.
    const QByteArray status = elaut::statusPoints(reply);
    if (n >= 8 ? status != reply.sliced(6, n - 8) : !status.isEmpty())
        fail("status points misread", reply);
    const QByteArray transferred = elaut::transferredPoints(reply);
    if (n >= 8 ? transferred != reply.sliced(4, n - 8) : !transferred.isEmpty())
        fail("transferred points misread", reply);
    if (elaut::clearArgument(reply) != (n >= 3 ? reply.at(n - 3) : 0))
        fail("clear argument misread", reply);
}

void checkFiled(const QByteArray& field, char letter)
{
    if (field.isEmpty() || field == " ")
        return;
    if (field.size() < 3 || field.at(2) != letter)
        fail("a reply filed under another command", field);
    if (field.contains(elaut::ETX))
        fail("a filed reply holds an ETX", field);
}

// The protocol's news, dropped; the guard is kept as the journal would keep it.
class FuzzHost final : public Elaut::Host {
public:
    void log(const QString&) override {}
    void offline(int) override {}
    void restartPollsLater(int) override {}
    QString loadJustCleared() override { return kept; }
    bool keepJustCleared(const QString& value) override
    {
        kept = value;
        return true;
    }
    QString kept;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ManualClock clock;
    static const bool installed = (Clock::install(&clock), true);
    (void)installed;
    if (size == 0)
        return 0;
    const std::size_t k = data[0] % 16;
    if (size < 1 + k)
        return 0;
    const QByteArray stream(reinterpret_cast<const char*>(data + 1 + k), static_cast<qsizetype>(size - 1 - k));

    std::deque<QByteArray> chunks;
    qsizetype at = 0;
    for (std::size_t i = 0; i < k && at < stream.size(); ++i) {
        const qsizetype length = std::min<qsizetype>(data[1 + i], stream.size() - at);
        chunks.push_back(stream.mid(at, length));
        at += length;
    }
    if (at < stream.size())
        chunks.push_back(stream.mid(at));

    elaut::ReplySplitter whole;
    const std::vector<QByteArray> expected = whole.feed(stream);
    elaut::ReplySplitter split;
    std::vector<QByteArray> got;
    for (const QByteArray& chunk : chunks)
        for (QByteArray& reply : split.feed(chunk))
            got.push_back(std::move(reply));
    if (got != expected || split.pendingBytes() != whole.pendingBytes())
        fail("the split changed the replies", stream);
    for (const QByteArray& reply : expected) {
        if (reply.contains(elaut::ETX))
            fail("a reply holds an ETX", reply);
        checkFields(reply);
    }

    ChunkLine line(chunks);
    FuzzHost host;
    Elaut kiosk(line, host);
    kiosk.GetPoints(QStringLiteral("0"));
    const QString points = kiosk.DIsableandGetPoints();
    if (!points.isEmpty()) {
        // Offered: the points of the last Status, the one read after the Disable. (A
        // stray reply may have refiled LastDisable since; LastStatus is the last
        // exchange's own.)
        if (points.toLatin1() != elaut::statusPoints(kiosk.LastStatus) || numericValue(points) <= 0)
            fail("points offered that are not those of the last Status", points.toLatin1());
        const bool cleared = kiosk.TransferAndClear(points);
        if (cleared && (elaut::character5(kiosk.LastClear) != "1" || kiosk.LastTransfer.size() < 3))
            fail("cleared without a Transfer and an acknowledged Clear", kiosk.LastClear);
        // The guard holds what was transferred, never nothing.
        if (numericValue(kiosk.JustClearedBalance()) <= 0 || host.kept != kiosk.JustClearedBalance())
            fail("a transfer left no guard", kiosk.JustClearedBalance().toLatin1());
    }
    checkFiled(kiosk.LastEnable, 'E');
    checkFiled(kiosk.LastStatus, 'S');
    checkFiled(kiosk.LastDisable, 'D');
    checkFiled(kiosk.LastTransfer, 'T');
    checkFiled(kiosk.LastClear, 'C');
    return 0;
}
