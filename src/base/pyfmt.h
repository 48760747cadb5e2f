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

// A caller's own test for code points it escapes beyond the shared set.
using EscapeAlso = bool (*)(char32_t);

// The one quoting of outside text (a file's, a client's, the surroundings')
// that a log line, the console or a report shows escapes the C0 controls and
// DEL (\n, \r, \t or \xNN), the C1 controls (\x80..\x9f), the line and
// paragraph separators and the bidirectional marks and overrides (\uNNNN),
// and every byte of invalid UTF-8 (\xNN): such a text can neither break a
// line, steer a terminal nor reorder what is shown. Everything else is kept.

// The quoted form of a text: single quotes unless the text holds a single
// quote and no double quote; backslash and that quote escaped too.
std::string py_repr(std::string_view text, EscapeAlso also = nullptr);

enum class LineBreaks { escaped, kept };

// The same escapes without quotes (a backslash or quote stays as it is), for
// a text shown bare: a name, a path, a line of another program. With
// LineBreaks::kept a message of several lines keeps its \n and its tabs (which
// lead the lines of a traceback) as they are.
std::string escape_control(std::string_view text, LineBreaks breaks = LineBreaks::escaped);
// The same, appended to `out`.
void append_escaped_control(std::string& out, std::string_view text, LineBreaks breaks = LineBreaks::escaped);

}  // namespace tf
