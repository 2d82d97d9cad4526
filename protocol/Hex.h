#pragma once
// Lower-case hex, the one spelling of bytes on the wire (proofs, nonces, secrets).

#include <cstddef>
#include <string>

namespace pellindrow::protocol {

inline std::string toHex(const unsigned char* data, std::size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0xf];
    }
    return text;
}

}  // namespace pellindrow::protocol
