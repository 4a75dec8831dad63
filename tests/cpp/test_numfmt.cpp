/*
 * Checks the exact text that doubles wrapped in Num produce through fmt, driven by a table with
 * one row per rule, and then the display and debug texts of core errors.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/numfmt.hpp"

namespace {

using lumetra_core::numfmt::Num;

struct Case {
  const char* spec;
  double value;
  const char* expected;
};

TEST(NumFmt, RendersFloatsByTheMessageRules) {
  const double inf = std::numeric_limits<double>::infinity();
  // Plain {} writes 1e-7 and 1e21 out in full; exponents carry no plus sign or padding. NaN loses
  // its sign, while -0.0 keeps it.
  const Case cases[] = {
      {"{}", 1.0, "1"},
      {"{}", 0.5, "0.5"},
      {"{}", 1e-7, "0.0000001"},
      {"{}", 1e21, "1000000000000000000000"},
      {"{}", -0.0, "-0"},
      {"{}", std::nan(""), "NaN"},
      {"{}", -std::nan(""), "NaN"},
      {"{}", inf, "inf"},
      {"{}", -inf, "-inf"},
      {"{}", 0.1 + 0.2, "0.30000000000000004"},
      {"{:.3e}", 1e-3, "1.000e-3"},
      {"{:.3e}", 1.0, "1.000e0"},
      {"{:.6e}", 1234.5678, "1.234568e3"},
      {"{:.3e}", 0.0, "0.000e0"},
      {"{:.3e}", -2.5e12, "-2.500e12"},
      {"{:.3e}", std::nan(""), "NaN"},
      {"{:.3}", 1.23456, "1.235"},
      {"{:.2}", -0.5, "-0.50"},
      {"{:.1}", inf, "inf"},
  };
  for (const auto& c : cases) {
    // The spec comes from the table, so fmt::runtime is needed to skip the compile-time format
    // check.
    EXPECT_EQ(fmt::format(fmt::runtime(c.spec), Num{c.value}), c.expected) << c.spec << " " << c.value;
  }
}

TEST(CoreError, DisplayTexts) {
  using lumetra_core::error::Error;
  EXPECT_EQ(Error::insufficient_data(4, 3).to_string(), "insufficient data: need 4, got 3");
  EXPECT_EQ(Error::singular().to_string(), "singular matrix or degenerate configuration");
  EXPECT_EQ(Error::invalid_input("x").to_string(), "invalid input: x");
  EXPECT_EQ(Error::numerical("nan").to_string(), "numerical failure: nan");
  // Unlike to_string(), debug() puts the reason in quotes and escapes the quotes inside it.
  EXPECT_EQ(Error::invalid_input("a \"b\"").debug(), "InvalidInput { reason: \"a \\\"b\\\"\" }");
}

}  // namespace
