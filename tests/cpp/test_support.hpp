// Helpers any test may share: the display text of a result.
#pragma once

#include <string>

namespace lumetra_test {

// The display text of a result's error, "<ok>" for a success (so that an expected
// failure that succeeds shows as such in the comparison).
std::string error_text(const auto& result) {
  return result.has_value() ? std::string("<ok>") : result.error().to_string();
}

}  // namespace lumetra_test
