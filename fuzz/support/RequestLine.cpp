#include "fuzz/support/RequestLine.h"

#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// The request-line parser is a private member of httplib::Server (exported by the
// library); opening the class up here is the only way to call the real one.
#define private public
#include <httplib.h>
#undef private

namespace pellindrow::fuzz {

std::optional<ParsedTarget> parseRequestTarget(const std::string& target)
{
    static httplib::Server server;
    const std::string line = "GET " + target + " HTTP/1.1\r\n";
    httplib::Request request;
    if (!server.parse_request_line(line.c_str(), request))
        return std::nullopt;
    return ParsedTarget{request.path, request.params};
}

}  // namespace pellindrow::fuzz
