#pragma once
// Checking that a request comes from a known reader: the device proof headers (an
// HMAC-SHA256 keyed with the device's secret over the method, the request target, a time
// stamp and a one-time nonce), the window of time they are accepted in, the nonces already
// used, and the optional list of networks readers may call from.

#include "protocol/DeviceProof.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellindrow::bo {

// Lower-case hex HMAC-SHA256 over the proof message of protocol/DeviceProof.h, the one
// the reader signs.
std::string proofFor(std::string_view secret, std::string_view deviceCode, std::string_view method,
                     std::string_view target, std::int64_t unixSeconds, std::string_view nonce);

// Constant-time comparison of two proofs.
bool sameProof(std::string_view a, std::string_view b);

// 64 hex digits (256 bits) from the system's random source.
std::string newDeviceSecret();
// 32 hex digits.
std::string newNonce();

// Seconds since the Unix epoch, from the system's wall clock.
std::int64_t unixNow();

// Remembers the nonces seen within the window so that a request is accepted once only.
// Thread-safe.
class ReplayGuard {
public:
    explicit ReplayGuard(std::int64_t windowSeconds) : window_(windowSeconds) {}
    // True the first time `key` is seen for a request stamped `stamp`; false afterwards.
    // Entries stamped before the window are forgotten: a request that old is refused by
    // its time stamp anyway. `now` must be the time the caller checked the stamp against.
    bool firstUse(const std::string& key, std::int64_t stamp, std::int64_t now);

private:
    std::int64_t window_;
    std::mutex mutex_;                                  // guards seen_, byStamp_
    std::map<std::string, std::int64_t> seen_;          // key -> stamp
    std::multimap<std::int64_t, std::string> byStamp_;  // stamp -> key, for forgetting
};

// An IPv4 or IPv6 network ("10.0.0.0/8", "::1/128", "192.168.1.7").
class Network {
public:
    // nullopt for text that is not an address with an optional /prefix.
    static std::optional<Network> parse(const std::string& text);
    bool contains(const std::string& address) const;

private:
    int family_ = 0;
    unsigned char bytes_[16] = {};
    int prefix_ = 0;
};

}  // namespace pellindrow::bo
