// Rendering of floating-point values inside message texts.
//
// Message templates use fmt's `{}` placeholders, but floats follow these rules, which
// fmt's defaults do not:
//   {}      shortest decimal that reads back as the same double, never in exponent
//           form: "1", "0.5", "0.0000001", "1000000000000000000000"; NaN of either
//           sign is "NaN", infinities "inf" / "-inf", -0.0 is "-0".
//   {:.Ne}  one digit, a point, N digits, 'e', exponent without '+' or leading zeros:
//           "1.000e-3", "1.000e0", "1.234568e3".
//   {:.N}   fixed notation with N decimals.
// Wrap a double in `Num` to get these rules inside fmt::format:
//   fmt::format("scale must be positive, got {}", Num{x})
#pragma once

#include <string>

#include <fmt/format.h>

namespace lumetra_core::numfmt {

std::string shortest(double x);
std::string exponent(double x, int digits);
std::string fixed(double x, int digits);

struct Num {
  double v;
};

}  // namespace lumetra_core::numfmt

template <>
struct fmt::formatter<lumetra_core::numfmt::Num> {
  enum class Mode { Shortest, Exponent, Fixed };
  Mode mode = Mode::Shortest;
  int digits = 0;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    const auto end = ctx.end();
    if (it != end && *it == '.') {
      ++it;
      int n = 0;
      bool any = false;
      while (it != end && *it >= '0' && *it <= '9') {
        n = n * 10 + (*it - '0');
        ++it;
        any = true;
      }
      if (!any) throw fmt::format_error("missing precision");
      digits = n;
      mode = Mode::Fixed;
      if (it != end && *it == 'e') {
        mode = Mode::Exponent;
        ++it;
      }
    }
    if (it != end && *it != '}') throw fmt::format_error("invalid float spec");
    return it;
  }

  template <class Ctx>
  auto format(const lumetra_core::numfmt::Num& n, Ctx& ctx) const {
    std::string s;
    switch (mode) {
      case Mode::Shortest: s = lumetra_core::numfmt::shortest(n.v); break;
      case Mode::Exponent: s = lumetra_core::numfmt::exponent(n.v, digits); break;
      case Mode::Fixed: s = lumetra_core::numfmt::fixed(n.v, digits); break;
    }
    return fmt::format_to(ctx.out(), "{}", s);
  }
};
