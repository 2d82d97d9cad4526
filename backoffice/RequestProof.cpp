/*
 * Builds the signed headers that go with a back-office request and holds the process-wide key they
 * are signed with. requestProofHeaders sends the device code, time, nonce and version in the open
 * and adds the proof that requestProof computes over the same values, the method, the target and
 * the record id. The key sits behind one mutex.
 */
#include "backoffice/RequestProof.h"

#include "protocol/DeviceProof.h"
#include "protocol/Hex.h"

#include <openssl/rand.h>

#include <mutex>
#include <stdexcept>

namespace pellindrow {
namespace {

std::mutex keyMutex;                      // guards processKey
std::optional<RequestProofKey> processKey;

}  // namespace

std::string requestProof(std::string_view secret, std::string_view deviceCode, std::string_view method,
                         std::string_view target, std::int64_t unixSeconds, std::string_view nonce,
                         std::string_view recordId)
{
    // The order of this list is part of the signed message, so the side that checks a proof has to
    // use the same order.
    return protocol::proofOf(secret, protocol::kProofVersion,
                             {deviceCode, method, target, unixSeconds, nonce, recordId});
}

ProofHeaders requestProofHeaders(std::string_view secret, std::string_view deviceCode, std::string_view method,
                                 std::string_view target, std::int64_t unixSeconds, std::string_view nonce,
                                 std::string_view recordId)
{
    return {{protocol::kProofDeviceHeader, std::string(deviceCode)},
            {protocol::kProofTimeHeader, std::to_string(unixSeconds)},
            {protocol::kProofNonceHeader, std::string(nonce)},
            {protocol::kProofVersionHeader, std::to_string(protocol::kProofVersion)},
            {protocol::kProofHeader, requestProof(secret, deviceCode, method, target, unixSeconds, nonce, recordId)}};
}

std::string requestTarget(std::string_view url)
{
    std::size_t start = 0;
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos)
        start = url.find('/', scheme + 3);
    if (start == std::string_view::npos)
        return "/";
    std::string_view target = url.substr(start);
    target = target.substr(0, target.find('#'));
    return std::string(target);
}

std::string newProofNonce()
{
    // Each byte becomes two hex digits, hence half of kNonceDigits.
    unsigned char bytes[protocol::kNonceDigits / 2];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("no random numbers for the request proof");
    return protocol::toHex(bytes, sizeof bytes);
}

void setRequestProofKey(std::optional<RequestProofKey> key)
{
    std::lock_guard lock(keyMutex);
    processKey = std::move(key);
}

std::optional<RequestProofKey> requestProofKey()
{
    // The caller gets a copy made under the lock, so a later setRequestProofKey cannot change it
    // in use.
    std::lock_guard lock(keyMutex);
    return processKey;
}

bool hasRequestProofKey()
{
    std::lock_guard lock(keyMutex);
    return processKey.has_value();
}

}  // namespace pellindrow
