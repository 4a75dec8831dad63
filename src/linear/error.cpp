#include "linear/error.hpp"

#include <fmt/format.h>

namespace lumetra_linear::error {

using lumetra_core::error::debug_quote;
using lumetra_core::error::debug_text;
using lumetra_core::error::display;
using lumetra_core::error::Overload;

std::string Error::to_string() const {
  return std::visit(
      Overload{
          [](const auto& e) { return display(e); },  // the shared variants
          [](const NoMotionPairs&) {
            return std::string(
                "no valid hand-eye motion pairs after filtering (poses too similar or rotation "
                "axes near-parallel)");
          },
          [](const MotionsDisagree&) {
            return std::string(
                "robot and camera motions disagree (no single hand-eye transform relates them); "
                "check that the robot poses map the gripper frame into the base frame "
                "(base_se3_gripper, not its inverse) and that handeye_mode matches the mounting");
          },
          [](const Core& e) { return e.error.to_string(); },
          [](const Geometry& e) { return e.error.to_string(); },
      },
      value_);
}

std::string Error::debug() const {
  return std::visit(
      Overload{
          [](const auto& e) { return debug_text(e); },  // the shared variants
          [](const NoMotionPairs&) { return std::string("NoMotionPairs"); },
          [](const MotionsDisagree&) { return std::string("MotionsDisagree"); },
          [](const Core& e) { return fmt::format("Core({})", e.error.debug()); },
          [](const Geometry& e) { return fmt::format("Geometry({})", e.error.debug()); },
      },
      value_);
}

}  // namespace lumetra_linear::error
