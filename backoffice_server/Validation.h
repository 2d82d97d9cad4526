#pragma once
// What the back office accepts as text. Every check returns what is wrong with a value
// ("is empty", "is longer than 128 characters") or empty text when the value is fine.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pellindrow::bo {

constexpr std::size_t kMaxTextLength = 128;

// Card numbers, device ids, device codes, staff ids: any printable text, because magnetic
// stripe reads carry sentinels such as ';', '?' and '='. Values only ever reach SQL as
// bound parameters, so quotes and SQL words are plain data here.
std::string identifierProblem(std::string_view value);

// Text that the back office writes back into a reply (configuration values, staff ids).
// The reader cuts values out of the reply by searching for tags and drops backslashes, so
// '<', '>' and '\' would corrupt the value it reads; they are refused when stored.
std::string replyTextProblem(std::string_view value, bool mayBeEmpty);

// A version text as the reader reports it ("2.1", "2.1.3-rc1").
std::string versionProblem(std::string_view value);

// A reader's record id: a UUID ("0b7f1c2e-...-...", any letter case, braces allowed) in
// lower case without braces, so that one id has one spelling; nullopt for anything else.
std::optional<std::string> parseRecordId(std::string_view text);

}  // namespace pellindrow::bo
