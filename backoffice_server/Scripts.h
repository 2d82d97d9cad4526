#pragma once
// The reader's scripts: each takes the decoded query of one GET and answers with the tags
// the reader reads, wrapped as <response>...</response>. A request that cannot be served
// as asked gets an <error> tag saying why; a malformed one (missing key, bad amount,
// control character) changes nothing and is answered with HTTP status 400.

#include "backoffice_server/Store.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pellindrow::bo {

// Key -> decoded value, as the HTTP layer hands them over (a key may appear twice).
using Query = std::multimap<std::string, std::string>;

class Scripts {
public:
    explicit Scripts(Store& store) : store_(store) {}

    static bool isScript(std::string_view name);

    // Runs the script `name` ("qel_getbalance.php"); nullopt when there is no such script.
    // Thread-safe: every call uses its own database connection and transaction.
    // `from` says who sent it, for the ledger.
    std::optional<ScriptReply> run(std::string_view name, const Query& query, const RequestContext& from = {});

    // The answer for a request to `name` that is refused before the script runs (no
    // valid device proof): the script's refusal status, if it has one, and `message`.
    // nullopt when there is no such script.
    static std::optional<ScriptReply> refusal(std::string_view name, int httpStatus, const std::string& message);

private:
    Store& store_;
};

}  // namespace pellindrow::bo
