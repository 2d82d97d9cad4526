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
//
// The time check is made here, with the nonce, in one step: a request's clock reading
// may be older than another's that has already forgotten old nonces, so the window's
// lower edge is taken from the latest reading any caller has given, and it never moves
// back. A nonce is forgotten only once its stamp lies below that edge, where every later
// check refuses it anyway.
class ReplayGuard {
public:
    enum class Verdict { First, Again, Expired };
    explicit ReplayGuard(std::int64_t windowSeconds) : window_(windowSeconds) {}
    // First the first time `key` comes with a stamp inside the window; Again afterwards;
    // Expired for a stamp outside the window (seen or not). `now`: the caller's clock.
    Verdict check(const std::string& key, std::int64_t stamp, std::int64_t now);

private:
    std::int64_t window_;
    std::mutex mutex_;                                  // guards latest_, seen_, byStamp_
    std::int64_t latest_ = 0;                           // the latest `now` any caller gave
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
