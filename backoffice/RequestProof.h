#pragma once
// The device proof a reader adds to each back-office request: headers that a back
// office which knows this device's secret checks, and that other back offices ignore.
// The query itself is left exactly as the protocol has it.
//
// The proof is HMAC-SHA256, keyed with the device secret, over
//   "pellindrow-proof-1\n" CODE "\n" METHOD "\n" TARGET "\n" TIME "\n" NONCE
// where TARGET is the path with its query exactly as sent, TIME the Unix time in seconds
// and NONCE 32 random hex digits, so a captured request cannot be sent again or changed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellindrow {

inline constexpr const char* kProofDeviceHeader = "X-Pellindrow-Device";
inline constexpr const char* kProofTimeHeader = "X-Pellindrow-Time";
inline constexpr const char* kProofNonceHeader = "X-Pellindrow-Nonce";
inline constexpr const char* kProofHeader = "X-Pellindrow-Proof";

using ProofHeaders = std::vector<std::pair<std::string, std::string>>;

// Lower-case hex HMAC-SHA256 of the message above. Pure.
std::string requestProof(std::string_view secret, std::string_view deviceCode, std::string_view method,
                         std::string_view target, std::int64_t unixSeconds, std::string_view nonce);

// The four headers for one request. Pure.
ProofHeaders requestProofHeaders(std::string_view secret, std::string_view deviceCode, std::string_view method,
                                 std::string_view target, std::int64_t unixSeconds, std::string_view nonce);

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

}  // namespace pellindrow
