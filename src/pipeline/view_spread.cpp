#include "pipeline/view_spread.hpp"

#include <fmt/format.h>

#include "linear/view_spread.hpp"

namespace lumetra_pipeline {

std::optional<std::string> undetermined_views(const lumetra_core::PlanarDataset& dataset,
                                              const lumetra_core::IntrinsicsFixMask& known) {
  const lumetra_linear::ViewSpread spread = lumetra_linear::measure_view_spread(dataset);
  const std::size_t views = dataset.views.size();
  switch (spread.kind) {
    case lumetra_linear::ViewSpreadKind::NotJudged:
    case lumetra_linear::ViewSpreadKind::Turned:
      return std::nullopt;
    case lumetra_linear::ViewSpreadKind::OnePose:
      if (lumetra_linear::one_orientation_fixes(spread, known)) return std::nullopt;
      return fmt::format("the {} views show the target at one pose: move and turn it between views", views);
    case lumetra_linear::ViewSpreadKind::OneOrientation:
      if (lumetra_linear::one_orientation_fixes(spread, known)) return std::nullopt;
      return fmt::format("the {} views show the target at one orientation: turn it between views", views);
  }
  return std::nullopt;
}

error::Result<void> check_views_fix_camera(const lumetra_core::PlanarDataset& dataset,
                                           const lumetra_core::IntrinsicsFixMask& known) {
  if (auto text = undetermined_views(dataset, known)) return std::unexpected(error::Error::invalid_input(*text));
  return {};
}

lumetra_core::IntrinsicsFixMask known_intrinsics(bool given, const lumetra_core::IntrinsicsFixMask& held) {
  return given ? held : lumetra_core::IntrinsicsFixMask{};
}

}  // namespace lumetra_pipeline
