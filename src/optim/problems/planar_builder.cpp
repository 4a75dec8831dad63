#include "optim/problems/planar_builder.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/fault.hpp"
#include "optim/params.hpp"

namespace lumetra_optim::problems {

std::vector<std::size_t> ScheimpflugFixMask::to_indices() const {
  return params::fix_mask_indices({tilt_x, tilt_y});
}

std::vector<std::size_t> distortion_fixed_indices(ir::DistortionKind kind,
                                                  const lumetra_core::DistortionFixMask& m,
                                                  ExtraDistortionTerms extra) {
  const bool follow = extra == ExtraDistortionTerms::FollowFlags;
  switch (kind) {
    case ir::DistortionKind::None:
      return {};
    case ir::DistortionKind::BrownConrady5:
      return params::fix_mask_indices({m.k1, m.k2, m.k3, m.p1, m.p2});
    case ir::DistortionKind::Rational8: {
      // The higher radial terms have no flag of their own; following, they go with k3.
      const bool higher = follow && m.k3;
      return params::fix_mask_indices({m.k1, m.k2, m.k3, higher, higher, higher, m.p1, m.p2});
    }
    case ir::DistortionKind::ThinPrism9: {
      // Following, the prism terms are held only when both tangential terms are.
      const bool prism = follow && m.p1 && m.p2;
      return params::fix_mask_indices({m.k1, m.k2, m.k3, m.p1, m.p2, prism, prism, prism, prism});
    }
    case ir::DistortionKind::Division1:
      return params::fix_mask_indices({m.k1});
  }
  return {};
}

std::string planar_pose_block_name(std::size_t view) { return fmt::format("pose/{}", view); }

error::Result<PlanarReprojectionIr> build_planar_reprojection_ir(
    std::span<const lumetra_core::View<lumetra_core::NoMeta>> views,
    const lumetra_core::FxFyCxCySkew& intrinsics, const lumetra_core::DistortionParams& distortion,
    std::span<const lumetra_core::Iso3> camera_se3_target, const PlanarReprojectionIrOptions& opts) {
  const std::size_t n = views.size();
  if (camera_se3_target.size() != n) {
    lumetra_core::fault("planar reprojection builder: {} poses for {} views", camera_se3_target.size(), n);
  }
  if (params::distortion_kind(distortion) != opts.camera.distortion) {
    lumetra_core::fault("planar reprojection builder: distortion {} described as {}",
                        ir::debug_name(params::distortion_kind(distortion)),
                        ir::debug_name(opts.camera.distortion));
  }
  if (opts.camera.tilted_sensor != opts.sensor.has_value()) {
    lumetra_core::fault("planar reprojection builder: tilted sensor flag without its sensor part");
  }
  std::vector<bool> view_fixed(n, false);
  for (std::size_t v : opts.fixed_views) {
    if (v >= n) lumetra_core::fault("planar reprojection builder: fixed view {} of {}", v, n);
    view_fixed[v] = true;
  }

  PlanarReprojectionIr out;
  ir::ProblemIR& problem = out.ir;

  std::vector<ir::ParamId> camera_ids;
  camera_ids.push_back(problem.add_param_block("cam", 4, ir::ManifoldKind::Euclidean,
                                               ir::FixedMask::fix_indices(opts.intrinsics_fixed),
                                               opts.intrinsics_bounds));
  error::Result<Eigen::VectorXd> cam = params::pack_intrinsics(intrinsics);
  if (!cam) return std::unexpected(std::move(cam.error()));
  out.initial.emplace("cam", std::move(*cam));

  if (opts.camera.distortion != ir::DistortionKind::None) {
    camera_ids.push_back(problem.add_param_block("dist", ir::distortion_dim(opts.camera.distortion),
                                                 ir::ManifoldKind::Euclidean,
                                                 ir::FixedMask::fix_indices(opts.distortion_fixed)));
    out.initial.emplace("dist", params::pack_distortion_params(distortion));
  }

  if (opts.sensor) {
    camera_ids.push_back(problem.add_param_block("sensor", 2, ir::ManifoldKind::Euclidean,
                                                 ir::FixedMask::fix_indices(opts.sensor->fix.to_indices()),
                                                 opts.sensor_bounds));
    out.initial.emplace("sensor", params::pack_scheimpflug(opts.sensor->initial));
  }

  std::vector<ir::ParamId> pose_ids;
  pose_ids.reserve(n);
  for (std::size_t v = 0; v < n; ++v) {
    std::string name = planar_pose_block_name(v);
    pose_ids.push_back(problem.add_param_block(
        name, 7, ir::ManifoldKind::SE3, view_fixed[v] ? ir::FixedMask::all_fixed(7) : ir::FixedMask::all_free()));
    out.initial.emplace(std::move(name), params::iso3_to_se3_dvec(camera_se3_target[v]));
  }

  std::size_t total_points = 0;
  for (const auto& view : views) {
    total_points += std::min(view.obs.points_3d.size(), view.obs.points_2d.size());
  }
  problem.residuals.reserve(total_points);

  for (std::size_t v = 0; v < n; ++v) {
    const lumetra_core::CorrespondenceView& obs = views[v].obs;
    const std::size_t count = std::min(obs.points_3d.size(), obs.points_2d.size());
    std::vector<ir::ParamId> block_ids = camera_ids;
    block_ids.push_back(pose_ids[v]);
    for (std::size_t j = 0; j < count; ++j) {
      ir::ReprojPoint point;
      point.camera = opts.camera;
      point.target_point = obs.points_3d[j];
      point.pixel = obs.points_2d[j];
      point.weight = obs.weight(j);
      point.chain = ir::ReprojChain::Direct{};
      ir::ResidualBlock block;
      block.params = block_ids;
      block.loss = opts.robust_loss;
      block.factor = std::move(point);
      block.residual_dim = 2;
      problem.add_residual_block(std::move(block));
    }
  }
  return out;
}

}  // namespace lumetra_optim::problems
