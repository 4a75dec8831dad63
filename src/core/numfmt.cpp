#include "core/numfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace lumetra_core::numfmt {

namespace {
// NaN and the infinities read the same in every mode.
bool special(double x, std::string& out) {
  if (std::isnan(x)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(x)) {
    out = x > 0 ? "inf" : "-inf";
    return true;
  }
  return false;
}
}  // namespace

std::string shortest(double x) {
  std::string out;
  if (special(x, out)) return out;
  // Fixed notation of a double needs at most ~330 characters (1e308, or 5e-324).
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string exponent(double x, int digits) {
  std::string out;
  if (special(x, out)) return out;
  // to_chars, not printf: printf writes the decimal point of the process's LC_NUMERIC,
  // which a host program may have set to a comma.
  std::vector<char> buf(64 + static_cast<std::size_t>(digits));
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific, digits);
  std::string s(buf.data(), r.ptr);
  auto e = s.find('e');
  std::string mantissa = s.substr(0, e);
  int exp = std::atoi(s.c_str() + e + 1);
  return mantissa + "e" + std::to_string(exp);
}

std::string fixed(double x, int digits) {
  std::string out;
  if (special(x, out)) return out;
  std::vector<char> buf(400 + static_cast<std::size_t>(digits));
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, digits);
  return std::string(buf.data(), r.ptr);
}

}  // namespace lumetra_core::numfmt
