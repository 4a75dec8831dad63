// A refinement that settled in a false optimum is started again.
//
// A strong-barrel or fisheye-like lens can lead the closed form, sound as it looks, to
// a focal length far off with distortion that makes up for it, and the refinement from
// there settles in that basin: a camera that misses every view's points by up to a few
// pixels, smoothly over the target, where the true camera fits them to their noise.
// Such a misfit shows in the residuals (optim/problems/misfit.hpp): neighbouring points
// carry nearly the same residual. Where a camera that starts from planar intrinsics
// shows it, the candidate starts (camera_start.hpp, `StartRefinement::Restart`, which
// adds the division model's closed forms) are refined, the caller's refinement runs
// again from the best of them, and the lower cost wins. Where they end at the same
// optimum (a lens the model cannot fit leaves smooth residuals too), the result stands
// as it was.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/camera_params.hpp"
#include "core/dataset.hpp"
#include "core/iso3.hpp"
#include "core/view.hpp"
#include "linear/iterative_intrinsics.hpp"
#include "optim/ir.hpp"
#include "optim/problems/misfit.hpp"
#include "optim/problems/planar.hpp"
#include "optim/solver/backend.hpp"

namespace lumetra_pipeline {

// The residuals are a systematic misfit below this ratio (noise gives about 1, the
// real corners of a lens the model fits 0.9; a false optimum 0.04–0.6 at noise up to
// 1 px).
inline constexpr double kFalseOptimumRatio = 0.7;
// A misfit below this root-mean-square error is no false optimum: a refinement of exact
// pixels stopped by its tolerance short of the rounding level leaves smooth residuals
// of 1e-6 px; no false optimum fits this well.
inline constexpr double kFalseOptimumFloorPx = 1e-3;
// Fewer neighbouring pairs than this tell nothing.
inline constexpr std::size_t kFalseOptimumMinPairs = 20;

// Whether residuals of this smoothness show a false optimum.
bool shows_false_optimum(const lumetra_optim::problems::ResidualSmoothness& smoothness);

// The smoothness of the residuals of `views` seen by `camera` at camera_se3_target (one
// pose per view). Empty when the camera cannot be built.
template <class M>
std::optional<lumetra_optim::problems::ResidualSmoothness> residual_smoothness(
    const std::vector<lumetra_core::View<M>>& views, const lumetra_core::CameraParams& camera,
    std::span<const lumetra_core::Iso3> camera_se3_target) {
  auto model = camera.build();
  if (!model) return std::nullopt;
  lumetra_optim::problems::MisfitAccumulator sum;
  for (std::size_t v = 0; v < views.size() && v < camera_se3_target.size(); ++v) {
    sum.add_view(lumetra_optim::problems::view_residuals(views[v].obs, *model, camera_se3_target[v]));
  }
  return sum.result();
}

// Whether the planar refinement `settled` of `dataset` ended in a false optimum.
bool settled_in_false_optimum(const lumetra_core::PlanarDataset& dataset,
                              const lumetra_optim::problems::PlanarIntrinsicsParams& settled);

// Where `settled` (a refinement of `dataset` by `solve` and `backend`) ended in a false
// optimum: the candidate starts (closed forms by `options`, the camera in `model`)
// refined, the same refinement run again from the best, and its estimate when its cost
// is below `settled`'s. Empty otherwise: `settled` stands.
std::optional<lumetra_optim::problems::PlanarIntrinsicsEstimate> restarted_from_false_optimum(
    const lumetra_core::PlanarDataset& dataset, const lumetra_optim::problems::PlanarIntrinsicsEstimate& settled,
    const lumetra_linear::IterativeIntrinsicsOptions& options, lumetra_optim::ir::DistortionKind model,
    const lumetra_optim::problems::PlanarIntrinsicsSolveOptions& solve,
    const lumetra_optim::solver::BackendSolveOptions& backend);

}  // namespace lumetra_pipeline
