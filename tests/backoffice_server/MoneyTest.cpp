// Amounts are read strictly and kept as exact cents.

#include "backoffice_server/Money.h"

#include <gtest/gtest.h>

namespace pellindrow::bo {
namespace {

TEST(Money, parseAmount_acceptsDigitsWithUpToTwoDecimals)
{
    const std::vector<std::pair<const char*, std::int64_t>> good{
        {"0", 0}, {"1", 100}, {"1.5", 150}, {"1.05", 105}, {"0.01", 1}, {"12.50", 1250}, {"9999999.99", 999999999},
        {"0000001.10", 110}};
    for (const auto& [text, cents] : good)
        EXPECT_EQ(parseAmount(text), cents) << text;
}

TEST(Money, parseAmount_refusesEverythingElse)
{
    // 12345678 has eight digits before the point, one more than 9999999.99; the last entry is a
    // digit outside ASCII.
    for (const char* text : {"", ".", "1.", ".5", "1.0.0", "-1", "+1", "1e3", "abc", " 1", "1 ", "1,00", "0x10",
                             "12345678", "1.234", "inf", "NaN", "١"})
        EXPECT_EQ(parseAmount(text), std::nullopt) << text;
}

TEST(Money, formatCents_alwaysTwoDecimals)
{
    EXPECT_EQ(formatCents(0), "0.00");
    EXPECT_EQ(formatCents(5), "0.05");
    EXPECT_EQ(formatCents(150), "1.50");
    EXPECT_EQ(formatCents(999999999), "9999999.99");
    EXPECT_EQ(formatCents(-305), "-3.05");
}

}  // namespace
}  // namespace pellindrow::bo
