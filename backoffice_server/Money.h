#pragma once
// Money and counts as the back office accepts them: exact integer cents, parsed strictly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellindrow::bo {

// "12", "12.5" or "12.50" -> 1250 cents; at most seven whole digits and two decimals.
// Signs, exponents, spaces, thousands separators, a bare "." or "1." are refused, so a
// malformed amount can never be read as some other amount.
std::optional<std::int64_t> parseAmount(std::string_view text);

// A non-negative whole number of at most `maxDigits` digits ("0", "25"), nothing else.
std::optional<std::int64_t> parseCount(std::string_view text, std::size_t maxDigits = 7);

// 1250 -> "12.50", 5 -> "0.05"; always two decimals.
std::string formatCents(std::int64_t cents);

}  // namespace pellindrow::bo
