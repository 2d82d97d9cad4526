#include "backoffice/RequestProof.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <mutex>
#include <stdexcept>

namespace pellindrow {
namespace {

std::string hex(const unsigned char* data, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0xf];
    }
    return text;
}

std::mutex keyMutex;                      // guards processKey
std::optional<RequestProofKey> processKey;

}  // namespace

std::string requestProof(std::string_view secret, std::string_view deviceCode, std::string_view method,
                         std::string_view target, std::int64_t unixSeconds, std::string_view nonce)
{
    std::string message = "pellindrow-proof-1\n";
    message.append(deviceCode).append("\n").append(method).append("\n").append(target).append("\n");
    message.append(std::to_string(unixSeconds)).append("\n").append(nonce);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length))
        throw std::runtime_error("HMAC-SHA256 is not available");
    return hex(digest, length);
}

ProofHeaders requestProofHeaders(std::string_view secret, std::string_view deviceCode, std::string_view method,
                                 std::string_view target, std::int64_t unixSeconds, std::string_view nonce)
{
    return {{kProofDeviceHeader, std::string(deviceCode)},
            {kProofTimeHeader, std::to_string(unixSeconds)},
            {kProofNonceHeader, std::string(nonce)},
            {kProofHeader, requestProof(secret, deviceCode, method, target, unixSeconds, nonce)}};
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
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("no random numbers for the request proof");
    return hex(bytes, sizeof bytes);
}

void setRequestProofKey(std::optional<RequestProofKey> key)
{
    std::lock_guard lock(keyMutex);
    processKey = std::move(key);
}

std::optional<RequestProofKey> requestProofKey()
{
    std::lock_guard lock(keyMutex);
    return processKey;
}

}  // namespace pellindrow
