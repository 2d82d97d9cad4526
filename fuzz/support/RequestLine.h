#pragma once
// How the back office's HTTP layer (cpp-httplib) turns a request line into the path and
// the decoded query its scripts see. The server's own function is called, so the
// targets check what the server really does.

#include <map>
#include <optional>
#include <string>

namespace pellindrow::fuzz {

struct ParsedTarget {
    std::string path;                                // percent-decoded
    std::multimap<std::string, std::string> params;  // decoded keys and values
};

// "GET <target> HTTP/1.1\r\n" as the server reads it; nullopt when the server refuses
// the line.
std::optional<ParsedTarget> parseRequestTarget(const std::string& target);

}  // namespace pellindrow::fuzz
