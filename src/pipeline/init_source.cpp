/*
 * Builds the one-line text that tells seeded initial values from estimated ones, dropping the
 * label of a list that is empty.
 */
#include "pipeline/init_source.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace lumetra_pipeline {

std::string format_init_source(const std::vector<std::string>& manual,
                               const std::vector<std::string>& auto_) {
  if (!manual.empty() && !auto_.empty()) {
    return fmt::format("(manual: {}; auto: {})", fmt::join(manual, ", "), fmt::join(auto_, ", "));
  }
  // From here on, at most one list holds names.
  if (!manual.empty()) return fmt::format("(manual: {})", fmt::join(manual, ", "));
  if (!auto_.empty()) return fmt::format("(auto: {})", fmt::join(auto_, ", "));
  return "(empty)";
}

}  // namespace lumetra_pipeline
