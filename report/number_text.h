#pragma once
// Numbers as the report's tables, page and pictures write them.

#include <string>

// `value` with exactly `decimals` decimals: "60.00".
std::string fixedDecimals(double value, int decimals);

// `value` in at most six significant digits, without trailing zeros: "3.5",
// "10.9375", "-500".
std::string shortNumber(double value);
