#pragma once

// Text and number forms that match what operators and clients already see:
// floats print in their shortest round-trip form ("0.5", "1.0", "1e-05"),
// rounding is half to even, and a quoted text looks like "'name'".

#include <string>
#include <string_view>

namespace tf {

// Shortest round-trip form of a double, with ".0" on whole numbers and an
// exponent outside 1e-4 <= |x| < 1e16 ("inf", "-inf" and "nan" for the rest).
std::string py_float_repr(double value);

// Round half to even, as the game's scripts round.
double py_round(double value);
// Round half to even to the given number of decimal places.
double py_round(double value, int ndigits);

// The quoted form of a text: single quotes unless the text holds a single
// quote and no double quote; backslash, quotes and control characters escaped.
std::string py_repr(std::string_view text);

// Control characters (and DEL) escaped as \n, \r, \t or \xNN; everything else kept.
// For client text that reaches a log line, so it can never start a new line.
std::string escape_control(std::string_view text);

}  // namespace tf
