/*
 * Turns error values into two texts: a readable one for messages and a diagnostic one with quoted
 * strings. Both member functions visit the stored variant and let overload resolution pick the
 * free function for the held struct, so a new variant needs an overload of each.
 */
#include "core/error.hpp"

#include <fmt/format.h>

namespace lumetra_core::error {

std::string display(const InvalidInput& e) { return fmt::format("invalid input: {}", e.reason); }
std::string display(const InsufficientData& e) {
  return fmt::format("insufficient data: need {}, got {}", e.need, e.got);
}
std::string display(const Singular&) { return "singular matrix or degenerate configuration"; }
std::string display(const Numerical& e) { return fmt::format("numerical failure: {}", e.message); }

std::string debug_text(const InvalidInput& e) {
  return fmt::format("InvalidInput {{ reason: {} }}", debug_quote(e.reason));
}
std::string debug_text(const InsufficientData& e) {
  return fmt::format("InsufficientData {{ need: {}, got: {} }}", e.need, e.got);
}
std::string debug_text(const Singular&) { return "Singular"; }
std::string debug_text(const Numerical& e) {
  return fmt::format("Numerical({})", debug_quote(e.message));
}

std::string Error::to_string() const {
  return std::visit([](const auto& e) { return display(e); }, value_);
}

std::string Error::debug() const {
  return std::visit([](const auto& e) { return debug_text(e); }, value_);
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, because where char is signed the UTF-8 bytes from 0x80 up would be negative and pass
  // for control characters in `c < 0x20`.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // Other control characters as \u{hex}; everything else, UTF-8 included, as is.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace lumetra_core::error
