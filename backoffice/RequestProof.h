#pragma once
// The device proof a reader adds to each back-office request (its headers and message
// are the wire format in protocol/DeviceProof.h, shared with the reference back office),
// so a captured request cannot be sent again or changed, nor its record id dropped or
// swapped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellindrow {

using ProofHeaders = std::vector<std::pair<std::string, std::string>>;

// Lower-case hex HMAC-SHA256 of the proof message (the current version), over the record
// id the request carries (empty: none). Pure.
std::string requestProof(std::string_view secret, std::string_view deviceCode, std::string_view method,
                         std::string_view target, std::int64_t unixSeconds, std::string_view nonce,
                         std::string_view recordId = {});

// The proof headers for one request, its version included. Pure.
ProofHeaders requestProofHeaders(std::string_view secret, std::string_view deviceCode, std::string_view method,
                                 std::string_view target, std::int64_t unixSeconds, std::string_view nonce,
                                 std::string_view recordId = {});

// "http://host:8080/QEL/a.php?x=1#f" -> "/QEL/a.php?x=1" (what goes on the request line).
std::string requestTarget(std::string_view url);

// 32 hex digits from the system's random source.
std::string newProofNonce();

// The key this process signs its back-office requests with. Set once at start-up from
// the settings; no key (the default) sends no proof, as older readers do.
struct RequestProofKey {
    std::string deviceCode;
    std::string secret;
};
void setRequestProofKey(std::optional<RequestProofKey> key);
std::optional<RequestProofKey> requestProofKey();
// Whether a key is set, without copying its secret out.
bool hasRequestProofKey();

}  // namespace pellindrow
