#pragma once
// The device proof: headers a reader with a device secret adds to every back-office
// request, and the message its HMAC-SHA256 covers. Other back offices ignore the headers;
// the query is left exactly as the reader's protocol has it.
//
// Version 2, sent with "X-Pellindrow-Proof-Version: 2":
//   "pellindrow-proof-2\n" CODE "\n" METHOD "\n" TARGET "\n" TIME "\n" NONCE "\n" RECORD_ID
// Version 1, with no version header (readers from before the record id was signed):
//   "pellindrow-proof-1\n" CODE "\n" METHOD "\n" TARGET "\n" TIME "\n" NONCE
//
// TARGET is the path with its query exactly as on the request line, TIME Unix seconds,
// NONCE 32 lower-case hex digits never sent twice, RECORD_ID the Pellindrow-Record-Id
// header's value as sent (empty without one). Scripts take no body, so the target and the
// record id are every byte that changes what a request records: a captured request
// cannot be changed, and a record's id cannot be dropped or swapped.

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
inline constexpr const char* kProofVersionHeader = "X-Pellindrow-Proof-Version";

// What readers sign now.
inline constexpr int kProofVersion = 2;

inline constexpr std::size_t kNonceDigits = 32;

// The one form of a nonce: exactly 32 lower-case hex digits.
inline bool isNonce(std::string_view text)
{
    if (text.size() != kNonceDigits)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

struct ProofFields {
    std::string_view deviceCode;
    std::string_view method;
    std::string_view target;
    std::int64_t unixSeconds = 0;
    std::string_view nonce;
    std::string_view recordId;  // version 2 only
};

inline std::string proofMessage(int version, const ProofFields& f)
{
    std::string message = version == 1 ? "pellindrow-proof-1\n" : "pellindrow-proof-2\n";
    message.append(f.deviceCode).append("\n").append(f.method).append("\n").append(f.target).append("\n");
    message.append(std::to_string(f.unixSeconds)).append("\n").append(f.nonce);
    if (version != 1)
        message.append("\n").append(f.recordId);
    return message;
}

// Lower-case hex HMAC-SHA256 of the message, keyed with the device secret.
inline std::string proofOf(std::string_view secret, int version, const ProofFields& fields)
{
    const std::string message = proofMessage(version, fields);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length))
        throw std::runtime_error("HMAC-SHA256 is not available");
    return toHex(digest, length);
}

}  // namespace pellindrow::protocol
