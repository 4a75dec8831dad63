#include "linear/error.hpp"

#include <fmt/format.h>

namespace lumetra_linear::error {

namespace {
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
using lumetra_core::error::debug_quote;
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
          [](const NoMotionPairs&) {
            return std::string(
                "no valid hand-eye motion pairs after filtering (poses too similar or rotation "
                "axes near-parallel)");
          },
          [](const Core& e) { return e.error.to_string(); },
          [](const Geometry& e) { return e.error.to_string(); },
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
          [](const Numerical& e) {
            return fmt::format("Numerical {{ message: {} }}", debug_quote(e.message));
          },
          [](const NoMotionPairs&) { return std::string("NoMotionPairs"); },
          [](const Core& e) { return fmt::format("Core({})", e.error.debug()); },
          [](const Geometry& e) { return fmt::format("Geometry({})", e.error.debug()); },
      },
      value_);
}

}  // namespace lumetra_linear::error
