/*
 * Converts between decimal text and integer cents without floating point, so no rounding can
 * occur. Parsing yields nothing at the first character or length that does not fit.
 */
#include "backoffice_server/Money.h"

namespace pellindrow::bo {

namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::optional<std::int64_t> parseAmount(std::string_view text)
{
    // Without a dot, substr(0, npos) takes the whole text. A second dot lands in the fraction and
    // fails the digit test there.
    const auto dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    // Seven digits cap the result at 999999999 cents, far from overflow.
    if (whole.empty() || whole.size() > 7)
        return std::nullopt;
    if (dot != std::string_view::npos && (fraction.empty() || fraction.size() > 2))
        return std::nullopt;
    std::int64_t cents = 0;
    for (char c : whole) {
        if (!isDigit(c))
            return std::nullopt;
        cents = cents * 10 + (c - '0');
    }
    cents *= 100;
    // The first decimal counts tens of cents and the second single cents: "12.5" gives 1200 + 5 *
    // 10 = 1250, "12.05" gives 1200 + 0 + 5 = 1205.
    std::int64_t scale = 10;
    for (char c : fraction) {
        if (!isDigit(c))
            return std::nullopt;
        cents += (c - '0') * scale;
        scale /= 10;
    }
    return cents;
}

std::optional<std::int64_t> parseCount(std::string_view text, std::size_t maxDigits)
{
    // The length limit is also the overflow guard; up to 18 digits fit the 64-bit result.
    if (text.empty() || text.size() > maxDigits)
        return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (!isDigit(c))
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::string formatCents(std::int64_t cents)
{
    const bool negative = cents < 0;
    // Balances never go below zero; the sign is kept only so that a ledger delta prints truly.
    const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
    // Working on the magnitude keeps the sign out of the remainder: -5 gives "05" here and "-0.05"
    // in the end.
    std::string fraction = std::to_string(magnitude % 100);
    if (fraction.size() < 2)
        fraction.insert(0, 1, '0');
    return (negative ? "-" : "") + std::to_string(magnitude / 100) + "." + fraction;
}

}  // namespace pellindrow::bo
