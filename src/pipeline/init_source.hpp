// The provenance note of an initialisation step: which parts of the initial values
// came from the caller's manual seeds and which were estimated. Every initialisation
// step appends it, after a space, to the notes of its success log entry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pipeline/error.hpp"

namespace lumetra_pipeline {

// "(manual: a, b; auto: c)", "(manual: a, b)", "(auto: c)" or "(empty)". Names are
// joined with ", " in the order given and copied as they are (an empty name still
// takes its place between separators).
std::string format_init_source(const std::vector<std::string>& manual,
                               const std::vector<std::string>& auto_);

// Takes a manual per-view seed list (`what`: "poses", "target_poses"), recording `what`
// in `manual`. A list whose length is not the view count fails with InvalidInput
// "manual {what} count ({given}) does not match view count ({views})", logged as a
// failure of `step` with the bare message (without the "invalid input: " of the error's
// display).
template <class Session, class T>
error::Result<std::vector<T>> take_manual_list(Session& session, std::string_view step, std::string_view what,
                                               std::vector<T> seed, std::size_t views,
                                               std::vector<std::string>& manual) {
  manual.emplace_back(what);
  if (seed.size() != views) {
    std::string message = fmt::format("manual {} count ({}) does not match view count ({})", what, seed.size(), views);
    session.log_failure(std::string(step), message);
    return std::unexpected(error::Error::invalid_input(std::move(message)));
  }
  return seed;
}

}  // namespace lumetra_pipeline
