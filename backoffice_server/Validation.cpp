#include "backoffice_server/Validation.h"

namespace pellindrow::bo {

namespace {
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string lengthProblem(std::string_view value, std::size_t max)
{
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

}  // namespace pellindrow::bo
