/*
 * Checks text by size first and then byte by byte, and stops at the first fault, so a value with
 * several faults gets one message. The problem checks share lengthProblem, whose empty result lets
 * their scan go on. parseRecordId builds a normalised copy instead. No state is kept between
 * calls.
 */
#include "backoffice_server/Validation.h"

namespace pellindrow::bo {

namespace {
// Unsigned, so that bytes from 0x80 up (UTF-8 text) pass; as negative chars they would fall below
// 0x20.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string lengthProblem(std::string_view value, std::size_t max)
{
    // The limit itself is allowed: with max 32, size 32 passes and 33 is refused.
    if (value.size() > max)
        return "is longer than " + std::to_string(max) + " characters";
    return {};
}
}  // namespace

std::string identifierProblem(std::string_view value)
{
    if (value.empty())
        return "is empty";
    if (auto problem = lengthProblem(value, kMaxTextLength); !problem.empty())
        return problem;
    for (unsigned char c : value)
        if (isControl(c))
            return "holds a control character";
    return {};
}

std::string replyTextProblem(std::string_view value, bool mayBeEmpty)
{
    if (value.empty())
        return mayBeEmpty ? std::string{} : "is empty";
    if (auto problem = lengthProblem(value, kMaxTextLength); !problem.empty())
        return problem;
    for (unsigned char c : value) {
        if (isControl(c))
            return "holds a control character";
        if (c == '<' || c == '>' || c == '\\')
            return "holds '<', '>' or a backslash";
    }
    return {};
}

std::string versionProblem(std::string_view value)
{
    if (value.empty())
        return "is empty";
    if (auto problem = lengthProblem(value, 32); !problem.empty())
        return problem;
    for (char c : value) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                        c == '-' || c == '_' || c == '+';
        if (!ok)
            return "may hold only letters, digits and . - _ +";
    }
    return {};
}

std::optional<std::string> parseRecordId(std::string_view text)
{
    // The size test comes first because front() and back() need non-empty text; 38 is the 36
    // characters plus two braces.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, 36);
    if (text.size() != 36)
        return std::nullopt;
    std::string id;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Hyphens must stand exactly here, giving groups of 8-4-4-4-12; the UUID's version digit
        // is not checked.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return std::nullopt;
            id += c;
        } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
            id += c;
        } else if (c >= 'A' && c <= 'F') {
            // 'B' becomes 66 - 65 + 97 = 98, 'b'.
            id += static_cast<char>(c - 'A' + 'a');
        } else {
            return std::nullopt;
        }
    }
    return id;
}

}  // namespace pellindrow::bo
