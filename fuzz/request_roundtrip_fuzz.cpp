// Differential: card texts (and the other values a reader sends) encoded by the
// reader's request builder and read back by the back office's request-line parser.
// Every value must come back byte for byte, under exactly the keys the reader meant,
// each once, whatever bytes the card held.

#include "backoffice/Reply.h"
#include "backoffice/RequestAddress.h"
#include "fuzz/support/RequestLine.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace pellindrow;

namespace {

// Aborting is what makes libFuzzer count the run as a crash and keep its input, so the reason has
// to be printed before it.
[[noreturn]] void fail(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "request_roundtrip_fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}

// The reader's requests: the script with its first key, then the further keys.
struct Request {
    const char* script;
    const char* firstKey;
    // Keys after the first, in the order they are sent; empty for a script that takes a single
    // value.
    std::vector<const char*> more;
};

// Built on the first call and kept for the life of the process, so a reference to one of its
// entries stays valid throughout a run.
const std::vector<Request>& requests()
{
    static const std::vector<Request> list = {
        {"qel_getconfiguration.php", "code", {}},
        {"device_api.php", "device_id", {}},
        {"qel_writeversion.php", "device_id", {"version_num"}},
        {"qel_getbalance.php", "bcode", {}},
        {"qel_getbalanceandeticket.php", "bcode", {}},
        {"qel_getbalanceanddisableeticket.php", "bcode", {}},
        {"qel_addtrans.php", "bcode", {"device_id", "points", "quantity"}},
        {"qel_eticketwin.php", "bcode", {"device_id", "etickets"}},
        {"qel_eticketwin_confirmed.php", "bcode", {"device_id", "etickets"}},
        {"qel_staffcardlookup.php", "bcode", {}},
        {"staffpermitted.php", "staff_id", {"device_id", "staffcardaccess_id"}},
        {"qel_staffcardaction.php", "staffcardnum", {"device_id", "function", "nofreeplays", "location_id"}},
        {"qel_addcourtesy_trans.php", "bcode", {"device_id", "nofreeplays", "staffcardnum"}},
    };
    return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    // The range includes both ends, hence size() - 1: with 13 scripts the index runs from 0 to 12,
    // and an empty input picks 0.
    const Request& request = requests()[in.ConsumeIntegralInRange<std::size_t>(0, requests().size() - 1)];

    std::vector<std::pair<std::string, QString>> sent;  // key -> value as the reader holds it
    // Takes up to 256 bytes, possibly none. fromUtf8 turns malformed sequences into U+FFFD, so the
    // value compared later is the QString, not the raw fuzzer bytes.
    auto value = [&in] {
        const std::string bytes = in.ConsumeRandomLengthString(256);
        return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    };
    sent.emplace_back(request.firstKey, value());
    QueryArgs more;
    for (const char* key : request.more) {
        sent.emplace_back(key, value());
        // The separator and equals sign travel with the key, as in "&points=", while the value is
        // handed over unencoded.
        more.emplace_back(QStringLiteral("&") + QLatin1String(key) + QLatin1Char('='), sent.back().second);
    }

    const QString script = QLatin1String(request.script) + QLatin1Char('?') + QLatin1String(request.firstKey) +
                           QLatin1Char('=');
    const QString url =
        requestAddress(QStringLiteral("127.0.0.1:8080"), QStringLiteral("/QEL/"), script, sent.front().second, more);
    const QString origin = QStringLiteral("http://127.0.0.1:8080");
    // Checked before the origin is cut off by length, since mid() would otherwise drop the wrong
    // characters and blame a later check.
    if (!url.startsWith(origin))
        fail("address does not start with the back office", url.toStdString());
    const QByteArray wire = url.mid(origin.size()).toUtf8();
    // The cast makes bytes from 0x80 up compare as large numbers even where char is signed. A bare
    // space (0x20) must not pass, because it ends the target within a request line.
    for (char c : wire)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            fail("request target holds a byte that is not plain visible ASCII", wire.toStdString());

    const auto parsed = fuzz::parseRequestTarget(wire.toStdString());
    if (!parsed)
        fail("the back office refused the request line", wire.toStdString());
    if (parsed->path != std::string("/QEL/") + request.script)
        fail("path changed", parsed->path);
    // Together with the check below that every sent key occurs once, equal sizes rule out extra
    // keys: an unescaped "&x=1" inside a card text would raise the count.
    if (parsed->params.size() != sent.size())
        fail("the back office sees a different number of keys", wire.toStdString());
    for (const auto& [key, text] : sent) {
        if (parsed->params.count(key) != 1)
            fail("key not seen exactly once", key + " in " + wire.toStdString());
        const QByteArray bytes = text.toUtf8();
        // Built with an explicit length so that a NUL inside the text is compared too, instead of
        // ending the string early.
        if (parsed->params.find(key)->second != std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())))
            fail("value changed on the way", key + " in " + wire.toStdString());
    }
    return 0;
}
