// The back office's side of a reader request: any request target, as the HTTP layer
// reads it from the request line, through the UTF-8 check and the scripts' own checks
// (keys, repeated keys, amounts, counts, identifiers, versions) into the store.
// Whatever comes in, the answer is one <response> of tags the reader can cut safely:
// nothing from the request is echoed into it.

#include "backoffice_server/HttpServer.h"
#include "backoffice_server/Money.h"
#include "backoffice_server/Scripts.h"
#include "backoffice_server/Validation.h"
#include "fuzz/support/RequestLine.h"
#include "fuzz/support/SeedStore.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace pellindrow;
using namespace pellindrow::bo;

namespace {

// Aborting is what makes libFuzzer stop and keep the input as a crash; the line on stderr tells
// which promise broke.
[[noreturn]] void fail(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "query_fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}

bool isDigits(std::string_view s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The value checks, each against what it promises.
void checkValue(const std::string& value)
{
    if (const auto cents = parseAmount(value)) {
        const auto dot = value.find('.');
        // Without a dot, find gives npos and substr takes the whole text, so "12" is checked as
        // whole units only.
        const std::string_view whole = std::string_view(value).substr(0, dot);
        // Seven whole digits and two decimals set the upper bound: 9999999.99 is 999999999 cents.
        if (!isDigits(whole) || whole.size() > 7 || *cents < 0 || *cents > 999999999)
            fail("amount accepted out of form", value);
        if (dot != std::string::npos) {
            // Everything after the first dot counts as the fraction, so accepting "12." (empty
            // fraction) or "1.2.3" (fraction "2.3") would be reported here.
            const std::string_view fraction = std::string_view(value).substr(dot + 1);
            if (!isDigits(fraction) || fraction.size() > 2)
                fail("amount accepted with a bad fraction", value);
        }
        // Both sides are optionals, so formatted text that parseAmount refuses fails here just as
        // a different amount does.
        if (parseAmount(formatCents(*cents)) != cents)
            fail("amount does not survive formatting", value);
    }
    if (const auto count = parseCount(value, 7)) {
        // The digit and length tests come first, so stoll sees at most seven digits and can
        // neither throw nor overflow.
        if (!isDigits(value) || value.size() > 7 || *count != std::stoll(value))
            fail("count accepted out of form", value);
    }
    if (identifierProblem(value).empty()) {
        if (value.empty() || value.size() > kMaxTextLength)
            fail("identifier accepted with a bad length", value);
        // Read as unsigned, because with a signed char the bytes of multi-byte UTF-8 letters would
        // be negative and count as below 0x20.
        for (unsigned char c : value)
            if (c < 0x20 || c == 0x7f)
                fail("identifier accepted with a control character", value);
    }
}

// <response>(<tag>text</tag>)*</response>\n with tags of lower-case letters, digits and
// '_', and no '<', '>' or '\' inside a value.
void checkReply(const ScriptReply& reply)
{
    const std::string& body = reply.body;
    const std::string open = "<response>", close = "</response>\n";
    // The length test must come first: it keeps the subtraction from wrapping around and the
    // opening and closing texts from sharing characters.
    if (body.size() < open.size() + close.size() || body.compare(0, open.size(), open) != 0 ||
        body.compare(body.size() - close.size(), close.size(), close) != 0)
        fail("reply is not one <response>", body);
    std::size_t at = open.size();
    const std::size_t end = body.size() - close.size();
    // Each turn consumes one whole element. In "<response><a>5</a></response>\n" at starts at 10,
    // the name ends at 12, the value at 14, and at moves to 18, which is end.
    while (at < end) {
        if (body[at] != '<')
            fail("text outside a tag", body);
        const std::size_t nameEnd = body.find('>', at);
        if (nameEnd == std::string::npos || nameEnd >= end)
            fail("tag not closed", body);
        const std::string name = body.substr(at + 1, nameEnd - at - 1);
        if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
            fail("odd tag name", body);
        // Stops at the first of the three characters, whichever it is; only a '<' that begins this
        // tag's own closing tag passes, so a nested tag fails too.
        const std::size_t valueEnd = body.find_first_of("<>\\", nameEnd + 1);
        const std::string closing = "</" + name + ">";
        if (valueEnd == std::string::npos || body.compare(valueEnd, closing.size(), closing) != 0)
            fail("a value holds '<', '>' or a backslash, or its tag is not closed", body);
        at = valueEnd + closing.size();
    }
    if (reply.httpStatus != 200 && reply.httpStatus != 400 && reply.httpStatus != 503)
        fail("unexpected status", std::to_string(reply.httpStatus));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Built once and kept for the whole fuzzing process, the store first because the scripts are
    // built on it.
    static fuzz::SeedStore seeded;
    static Scripts scripts(seeded.store());
    const std::string target(reinterpret_cast<const char*>(data), size);
    const auto parsed = fuzz::parseRequestTarget(target);
    if (!parsed)
        return 0;
    // Done before the path is looked at, so targets that name no script still exercise the value
    // checks.
    for (const auto& [key, value] : parsed->params) {
        checkValue(key);
        checkValue(value);
    }
    const std::string prefix = "/QEL/";
    // A path shorter than the prefix compares unequal, so substr below starts within the path.
    if (parsed->path.compare(0, prefix.size(), prefix) != 0)
        return 0;
    const std::string name = parsed->path.substr(prefix.size());
    if (!Scripts::isScript(name))
        return 0;
    for (const auto& [key, value] : parsed->params)
        if (!isUtf8(key) || !isUtf8(value)) {
            // One bad key or value refuses the whole request before any script runs, and the
            // refusal must have the same form as a normal answer.
            checkReply(*Scripts::refusal(name, 400, "query is not UTF-8 text"));
            return 0;
        }
    const auto reply = scripts.run(name, parsed->params, {"127.0.0.1", "fuzz"});
    // isScript has already accepted the name, so an empty result means that it and run disagree on
    // which scripts exist.
    if (!reply)
        fail("a script name ran nothing", name);
    checkReply(*reply);
    return 0;
}
