#pragma once
// The device proof: headers a reader with a device secret adds to every back-office
// request, and the message its HMAC-SHA256 covers. Other back offices ignore the headers;
// the query is left exactly as the reader's protocol has it.
//
//   "pellindrow-proof-1\n" CODE "\n" METHOD "\n" TARGET "\n" TIME "\n" NONCE
//
// TARGET is the path with its query exactly as on the request line, TIME Unix seconds,
// NONCE 32 lower-case hex digits never sent twice.

#include "protocol/Hex.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pellindrow::protocol {

inline constexpr const char* kProofDeviceHeader = "X-Pellindrow-Device";
inline constexpr const char* kProofTimeHeader = "X-Pellindrow-Time";
inline constexpr const char* kProofNonceHeader = "X-Pellindrow-Nonce";
inline constexpr const char* kProofHeader = "X-Pellindrow-Proof";

inline constexpr std::size_t kNonceDigits = 32;

struct ProofFields {
    std::string_view deviceCode;
    std::string_view method;
    std::string_view target;
    std::int64_t unixSeconds = 0;
    std::string_view nonce;
};

inline std::string proofMessage(const ProofFields& f)
{
    std::string message = "pellindrow-proof-1\n";
    message.append(f.deviceCode).append("\n").append(f.method).append("\n").append(f.target).append("\n");
    message.append(std::to_string(f.unixSeconds)).append("\n").append(f.nonce);
    return message;
}

// Lower-case hex HMAC-SHA256 of the message, keyed with the device secret.
inline std::string proofOf(std::string_view secret, const ProofFields& fields)
{
    const std::string message = proofMessage(fields);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length))
        throw std::runtime_error("HMAC-SHA256 is not available");
    return toHex(digest, length);
}

}  // namespace pellindrow::protocol
