#pragma once
// How the reader reads the values it keeps as text (balances, prices, counts,
// milliseconds, points, flags).

#include <QString>

namespace pellindrow {

// Comparison of a value with a fixed word ("1", "True", "180 Degree"), ignoring case.
bool sameWord(const QString& value, const QString& word);

// The decimal number a text begins with (sign and decimal point allowed), 0 when it
// begins with none: "12.50" -> 12.5, "2.9x" -> 2.9, "abc" -> 0.
double numericValue(const QString& text);

}  // namespace pellindrow
