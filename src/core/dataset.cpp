/*
 * Checks planar views in order and stops at the first one that is too short, so the error names
 * the lowest failing index; on success the list is moved.
 */
#include "core/dataset.hpp"

namespace lumetra_core {

error::Result<PlanarDataset> PlanarDataset::create(std::vector<View<NoMeta>> views) {
  if (views.empty()) return std::unexpected(error::Error::insufficient_data(1, 0));
  for (std::size_t i = 0; i < views.size(); ++i) {
    const std::size_t n = views[i].obs.points_3d.size();
    if (n < 4) {
      return std::unexpected(error::Error::invalid_input(
          fmt::format("view {} has too few points (need >=4, got {})", i, n)));
    }
  }
  return PlanarDataset{std::move(views)};
}

}  // namespace lumetra_core
