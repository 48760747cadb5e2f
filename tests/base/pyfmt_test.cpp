#include "base/pyfmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tf {
namespace {

TEST(PyFmt, FloatReprMatchesShortestForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.5, "0.5"},         {1.0, "1.0"},        {-2.0, "-2.0"},         {0.1, "0.1"},
      {0.0001, "0.0001"},   {0.00001, "1e-05"},  {1e16, "1e+16"},        {1e15, "1000000000000000.0"},
      {123.456, "123.456"}, {1.5e-7, "1.5e-07"}, {0.703125, "0.703125"}, {0.0, "0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_float_repr(c.value), c.text) << c.text;
  EXPECT_EQ(py_float_repr(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(py_float_repr(std::nan("")), "nan");
}

TEST(PyFmt, RoundHalfToEven) {
  EXPECT_EQ(py_round(0.5), 0.0);
  EXPECT_EQ(py_round(1.5), 2.0);
  EXPECT_EQ(py_round(2.5), 2.0);
  EXPECT_EQ(py_round(-0.5), -0.0);
  EXPECT_EQ(py_round(-1.5), -2.0);
  EXPECT_EQ(py_round(2.4999), 2.0);
  EXPECT_DOUBLE_EQ(py_round(2.675, 2), 2.67);
  EXPECT_DOUBLE_EQ(py_round(0.125, 2), 0.12);
}

TEST(PyFmt, ReprQuotesAndEscapes) {
  EXPECT_EQ(py_repr("abc"), "'abc'");
  EXPECT_EQ(py_repr("it's"), "\"it's\"");
  EXPECT_EQ(py_repr("a\nb"), "'a\\nb'");
  EXPECT_EQ(py_repr(std::string("\x01", 1)), "'\\x01'");
  EXPECT_EQ(escape_control("x\ny\x7f"), "x\\ny\\x7f");
}

// Every character a terminal or a reader takes for layout, and every byte of
// invalid UTF-8, shows escaped; other characters stay as they are.
TEST(PyFmt, ReprAndBareFormEscapeWhatCouldSteerATerminal) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"\x1b[31mred\x07", "\\x1b[31mred\\x07"},
      {"\xC2\x80", "\\x80"},
      {"\xC2\x85", "\\x85"},
      {"\xC2\x9B"
       "31m",
       "\\x9b"
       "31m"},
      {"\xC2\x9F", "\\x9f"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       "a\\u2028b\\u2029c"},
      {"\xD8\x9C", "\\u061c"},
      {"\xE2\x80\x8E\xE2\x80\x8F", "\\u200e\\u200f"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE", "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2066\\u2067\\u2068\\u2069"},
      // Invalid UTF-8, byte by byte: stray, cut short, overlong, surrogate.
      {"x\xFFy", "x\\xffy"},
      {"\x80", "\\x80"},
      {"\xE2\x80", "\\xe2\\x80"},
      {"\xC0\x80", "\\xc0\\x80"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
      // Kept: printable characters on either side of the escaped ranges.
      {"\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD",
       "\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {"\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B",
       "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_control(c.text), c.escaped) << c.escaped;
    EXPECT_EQ(py_repr(c.text), "'" + c.escaped + "'") << c.escaped;
  }
  // The bare form leaves backslashes and quotes alone; the quoted one escapes them.
  EXPECT_EQ(escape_control("a\\b'c\xC2\x9B"), "a\\b'c\\x9b");
  EXPECT_EQ(py_repr("a\\b\"c'\xC2\x9B"), "'a\\\\b\"c\\'\\x9b'");
  // A message of several lines may keep its line breaks and tabs, and only those.
  EXPECT_EQ(escape_control("a\nb\r\x1b\xE2\x80\xA8\tc", LineBreaks::kept), "a\nb\\r\\x1b\\u2028\tc");
}

TEST(PyFmt, ReprEscapesWhatTheCallerAddsAsCodePoints) {
  const EscapeAlso spaces = [](char32_t cp) {
    return cp == U'\u00A0' || cp == U'\u3000' || cp == U'\U000E0001';
  };
  EXPECT_EQ(py_repr("a\xC2\xA0"
                    "b\xE3\x80\x80"
                    "c\xF3\xA0\x80\x81",
                    spaces),
            "'a\\xa0b\\u3000c\\U000e0001'");
  EXPECT_EQ(py_repr("a b\xC2\x9B", spaces), "'a b\\x9b'");
}

}  // namespace
}  // namespace tf
