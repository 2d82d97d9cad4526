/*
 * Draws random secrets and nonces, compares proofs, refuses stale or repeated requests, and
 * matches client addresses against networks. The replay check keeps two indexes of the same nonces
 * under one mutex, one by key to spot repeats and one by stamp to forget the oldest first. A
 * network is parsed once into binary form, and later lookups compare the leading prefix bits of an
 * address with it.
 */
#include "backoffice_server/DeviceProof.h"

#include <arpa/inet.h>
#include "protocol/Hex.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace pellindrow::bo {

namespace {

std::string randomHex(std::size_t bytes)
{
    std::vector<unsigned char> data(bytes);
    // Anything but 1 means the buffer was not filled with random bytes, so it must not become a
    // secret.
    if (RAND_bytes(data.data(), static_cast<int>(bytes)) != 1)
        throw std::runtime_error("the system's random source failed");
    return protocol::toHex(data.data(), bytes);
}

}  // namespace

bool sameProof(std::string_view a, std::string_view b)
{
    // CRYPTO_memcmp reads the same count from both sides, so the lengths must match first.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string newDeviceSecret() { return randomHex(32); }
std::string newNonce() { return randomHex(protocol::kNonceDigits / 2); }

std::int64_t unixNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

ReplayGuard::Verdict ReplayGuard::check(const std::string& key, std::int64_t stamp, std::int64_t now)
{
    std::lock_guard lock(mutex_);
    latest_ = std::max(latest_, now);
    const std::int64_t edge = latest_ - window_;
    // With a window of 300 and a latest reading of 1000 the edge is 700: stamp 699 is forgotten,
    // 700 stays.
    while (!byStamp_.empty() && byStamp_.begin()->first < edge) {
        seen_.erase(byStamp_.begin()->second);
        byStamp_.erase(byStamp_.begin());
    }
    if (stamp < edge || stamp > now + window_)
        return Verdict::Expired;
    // A repeat leaves the stored stamp as it was and adds nothing to byStamp_, so both indexes
    // hold the same keys.
    if (!seen_.emplace(key, stamp).second)
        return Verdict::Again;
    byStamp_.emplace(stamp, key);
    return Verdict::First;
}

std::optional<Network> Network::parse(const std::string& text)
{
    Network network;
    std::string address = text;
    int maxPrefix = 0;
    const auto slash = text.find('/');
    if (slash != std::string::npos)
        address = text.substr(0, slash);
    if (inet_pton(AF_INET, address.c_str(), network.bytes_) == 1) {
        network.family_ = AF_INET;
        maxPrefix = 32;
    } else if (inet_pton(AF_INET6, address.c_str(), network.bytes_) == 1) {
        network.family_ = AF_INET6;
        maxPrefix = 128;
    } else {
        return std::nullopt;
    }
    network.prefix_ = maxPrefix;
    if (slash != std::string::npos) {
        const std::string digits = text.substr(slash + 1);
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        network.prefix_ = std::stoi(digits);
        if (network.prefix_ > maxPrefix)
            return std::nullopt;
    }
    return network;
}

bool Network::contains(const std::string& text) const
{
    unsigned char bytes[16] = {};
    int family = 0;
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
        family = AF_INET;
    } else if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
        family = AF_INET6;
        // An IPv4 client on a dual-stack socket shows as ::ffff:a.b.c.d.
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (family_ == AF_INET && std::memcmp(bytes, mapped, 12) == 0) {
            std::memmove(bytes, bytes + 12, 4);
            family = AF_INET;
        }
    }
    if (family == 0 || family != family_)
        return false;
    // For a /20, two whole bytes are compared, then the top four bits of the third under mask
    // 0xf0.
    const int whole = prefix_ / 8;
    if (std::memcmp(bytes, bytes_, static_cast<std::size_t>(whole)) != 0)
        return false;
    const int rest = prefix_ % 8;
    // Returning here also keeps a /128 from reading past the 16 bytes.
    if (rest == 0)
        return true;
    const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (bytes[whole] & mask) == (bytes_[whole] & mask);
}

}  // namespace pellindrow::bo
