#include "core/error.hpp"

#include <fmt/format.h>

namespace lumetra_core::error {

namespace {
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
}  // namespace

std::string Error::to_string() const {
  return std::visit(
      Overload{
          [](const InvalidInput& e) { return fmt::format("invalid input: {}", e.reason); },
          [](const InsufficientData& e) {
            return fmt::format("insufficient data: need {}, got {}", e.need, e.got);
          },
          [](const Singular&) { return std::string("singular matrix or degenerate configuration"); },
          [](const Numerical& e) { return fmt::format("numerical failure: {}", e.message); },
      },
      value_);
}

std::string Error::debug() const {
  return std::visit(
      Overload{
          [](const InvalidInput& e) {
            return fmt::format("InvalidInput {{ reason: {} }}", debug_quote(e.reason));
          },
          [](const InsufficientData& e) {
            return fmt::format("InsufficientData {{ need: {}, got: {} }}", e.need, e.got);
          },
          [](const Singular&) { return std::string("Singular"); },
          [](const Numerical& e) { return fmt::format("Numerical({})", debug_quote(e.message)); },
      },
      value_);
}

std::string debug_quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace lumetra_core::error
