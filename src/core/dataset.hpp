// Datasets: the lists of views that the calibrations take.
//
// `create` establishes the invariants (at least one view; four points per planar view;
// `num_cameras` slots per rig view) for code that assembles a dataset. The payload
// readers fill the fields directly and leave these checks to the problem type's input
// validation, which words them in its own messages.
#pragma once

#include <cstddef>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/view.hpp"

namespace lumetra_core {

struct PlanarDataset {
  std::vector<View<NoMeta>> views;  // a view's index is its position

  static error::Result<PlanarDataset> create(std::vector<View<NoMeta>> views);
  bool operator==(const PlanarDataset&) const = default;
};

template <class M>
struct RigDataset {
  std::size_t num_cameras = 0;
  std::vector<RigView<M>> views;

  static error::Result<RigDataset> create(std::vector<RigView<M>> views, std::size_t num_cameras) {
    if (views.empty()) {
      return std::unexpected(error::Error::invalid_input("need at least one view"));
    }
    for (std::size_t i = 0; i < views.size(); ++i) {
      const std::size_t slots = views[i].obs.cameras.size();
      if (slots != num_cameras) {
        return std::unexpected(error::Error::invalid_input(
            fmt::format("view {} has {} cameras, expected {}", i, slots, num_cameras)));
      }
    }
    return RigDataset{num_cameras, std::move(views)};
  }
  bool operator==(const RigDataset&) const = default;
};

}  // namespace lumetra_core
