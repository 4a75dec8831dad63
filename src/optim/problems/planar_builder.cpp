/*
 * Turns a planar calibration dataset into a least-squares description and its starting values. The
 * builder first rejects inputs that disagree with each other, then writes the camera blocks, then
 * one pose block per view, and last the residuals, which refer to the earlier blocks by id.
 * Residuals of all views share the camera blocks, while a pose block ties together only the points
 * of its own view. The index helpers turn named flags into positions within a block, the form in
 * which the builder takes fixed distortion entries and itself fixes sensor entries.
 */
#include "optim/problems/planar_builder.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/fault.hpp"
#include "optim/params.hpp"
#include "optim/problems/blocks.hpp"

namespace lumetra_optim::problems {

// The list order is the block order, so tilt_y alone set gives {1}; swapping the two would hold
// the wrong angle.
std::vector<std::size_t> ScheimpflugFixMask::to_indices() const {
  return params::fix_mask_indices({tilt_x, tilt_y});
}

namespace {

// Whether the five flags hold the distortion coefficient called `name`. Each flag
// holds the coefficient it names, and the division model's lambda takes the k1 flag.
// The terms only the richer models have follow the nearest flags when `follow` is set
// (the higher radial terms go with k3, the thin-prism terms are held only when both
// tangential terms are) and are never held otherwise.
bool held_by_flags(std::string_view name, const lumetra_core::DistortionFixMask& m, bool follow) {
  if (name == "k1" || name == "lambda") return m.k1;
  if (name == "k2") return m.k2;
  if (name == "k3") return m.k3;
  if (name == "p1") return m.p1;
  if (name == "p2") return m.p2;
  if (name == "k4" || name == "k5" || name == "k6") return follow && m.k3;
  if (name == "s1" || name == "s2" || name == "s3" || name == "s4") return follow && m.p1 && m.p2;
  // Reached by a coefficient name no branch above knows, so a model that brings a new name must be
  // given its flag here first.
  lumetra_core::fault("no fix flag governs the distortion coefficient {}", name);
}

}  // namespace

std::vector<std::size_t> distortion_fixed_indices(ir::DistortionKind kind,
                                                  const lumetra_core::DistortionFixMask& m,
                                                  ExtraDistortionTerms extra) {
  const bool follow = extra == ExtraDistortionTerms::FollowFlags;
  return ir::visit_model(kind, [&]<class M>() {
    std::vector<bool> held;
    // An entry's place in `held` is the coefficient's place in the model's list, which makes the
    // result usable as block indices. For the thin-prism model with only p1 and p2 set and
    // `follow` true, entries 3 to 8 are held; with `follow` false only 3 and 4.
    for (const auto& coefficient : M::kCoefficients) held.push_back(held_by_flags(coefficient.name, m, follow));
    return params::fix_mask_indices(held);
  });
}

std::string planar_pose_block_name(std::size_t view) { return fmt::format("pose/{}", view); }

error::Result<PlanarReprojectionIr> build_planar_reprojection_ir(
    std::span<const lumetra_core::View<lumetra_core::NoMeta>> views,
    const lumetra_core::FxFyCxCySkew& intrinsics, const lumetra_core::DistortionParams& distortion,
    std::span<const lumetra_core::Iso3> camera_se3_target, const PlanarReprojectionIrOptions& opts) {
  const std::size_t n = views.size();
  // Views and poses are paired by index alone, so unequal counts would leave a view without its
  // starting pose.
  if (camera_se3_target.size() != n) {
    lumetra_core::fault("planar reprojection builder: {} poses for {} views", camera_se3_target.size(), n);
  }
  if (params::distortion_kind(distortion) != opts.camera.distortion) {
    lumetra_core::fault("planar reprojection builder: distortion {} described as {}",
                        ir::debug_name(params::distortion_kind(distortion)),
                        ir::debug_name(opts.camera.distortion));
  }
  // The sensor block is added by `opts.sensor`, but each residual carries `opts.camera`; if the
  // two disagreed, residuals would list blocks that do not match their camera model.
  if (opts.camera.tilted_sensor != opts.sensor.has_value()) {
    lumetra_core::fault("planar reprojection builder: tilted sensor flag without its sensor part");
  }
  // One flag per view lets `fixed_views` come in any order and name a view twice.
  std::vector<bool> view_fixed(n, false);
  for (std::size_t v : opts.fixed_views) {
    if (v >= n) lumetra_core::fault("planar reprojection builder: fixed view {} of {}", v, n);
    view_fixed[v] = true;
  }

  PlanarReprojectionIr out;
  ir::ProblemIR& problem = out.ir;

  BlockWriter blocks(problem, out.initial);
  PlanarBlockIds& ids = out.blocks;
  error::Result<Eigen::VectorXd> cam = params::pack_intrinsics(intrinsics);
  if (!cam) return std::unexpected(std::move(cam.error()));
  ids.intrinsics = blocks.add("cam", ir::ManifoldKind::Euclidean, ir::FixedMask::fix_indices(opts.intrinsics_fixed),
                              std::move(*cam), opts.intrinsics_bounds);
  // Collects the ids in the order every residual lists them: intrinsics, then distortion and
  // sensor where present. An absent block is left out, not replaced by a placeholder.
  std::vector<ir::ParamId> camera_ids{ids.intrinsics};

  if (ir::distortion_dim(opts.camera.distortion) != 0) {
    ids.distortion = blocks.add("dist", ir::ManifoldKind::Euclidean, ir::FixedMask::fix_indices(opts.distortion_fixed),
                                params::pack_distortion_params(distortion));
    camera_ids.push_back(*ids.distortion);
  }

  if (opts.sensor) {
    ids.sensor = blocks.add("sensor", ir::ManifoldKind::Euclidean,
                            ir::FixedMask::fix_indices(opts.sensor->fix.to_indices()),
                            params::pack_scheimpflug(opts.sensor->initial), opts.sensor_bounds);
    camera_ids.push_back(*ids.sensor);
  }

  ids.poses.reserve(n);
  for (std::size_t v = 0; v < n; ++v) {
    ids.poses.push_back(blocks.add_pose(planar_pose_block_name(v), view_fixed[v], camera_se3_target[v]));
  }

  // Uses the same minimum as the residual loop below, so the reserved size equals the number of
  // residuals added.
  std::size_t total_points = 0;
  for (const auto& view : views) {
    total_points += std::min(view.obs.points_3d.size(), view.obs.points_2d.size());
  }
  problem.residuals.reserve(total_points);

  for (std::size_t v = 0; v < n; ++v) {
    const lumetra_core::CorrespondenceView& obs = views[v].obs;
    const std::size_t count = std::min(obs.points_3d.size(), obs.points_2d.size());
    // Copied afresh for each view, so the pose id lands right after the shared camera ids and no
    // earlier view's pose stays in the list.
    std::vector<ir::ParamId> block_ids = camera_ids;
    block_ids.push_back(ids.poses[v]);
    // Points past the shorter list have no partner and are dropped: 5 target points with 4 pixels
    // give 4 residuals, and an empty view gives none, though its pose block still exists.
    for (std::size_t j = 0; j < count; ++j) {
      problem.add_residual_block(block_ids, opts.robust_loss,
                                 ir::ReprojPoint{.camera = opts.camera,
                                                 .target_point = obs.points_3d[j],
                                                 .pixel = obs.points_2d[j],
                                                 .weight = obs.weight(j),
                                                 .chain = ir::ReprojChain::Direct{}});
    }
  }
  return out;
}

}  // namespace lumetra_optim::problems
