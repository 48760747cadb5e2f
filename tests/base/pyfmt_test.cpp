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
      {0.5, "0.5"},       {1.0, "1.0"},         {-2.0, "-2.0"},  {0.1, "0.1"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"},   {1e16, "1e+16"}, {1e15, "1000000000000000.0"},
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

}  // namespace
}  // namespace tf
