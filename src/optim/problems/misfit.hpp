// Whether a solved camera's residuals are noise or a systematic misfit, read from how
// they vary over the target within each view.
//
// Detection noise is independent from point to point: two neighbouring points of the
// target carry residuals r_a, r_b with E|r_a − r_b|² = E(|r_a|² + |r_b|²). A camera whose
// focal length and distortion settled in a wrong basin misses every point of a view by
// an amount that varies smoothly over the target: neighbours then carry nearly the same
// residual and |r_a − r_b|² is far below |r_a|² + |r_b|². So
//
//   ratio = Σ |r_a − r_b|² / Σ (|r_a|² + |r_b|²)   over neighbouring pairs of every view
//
// is about 1 (a little above: the fit takes up the smooth part of the noise) where the
// residuals are noise, and near 0 where a smooth misfit dominates them; with both it is
// σ² / (σ² + misfit power), roughly. Residuals are weighted (√w·r) as the fit weighs
// them; points of weight 0 and points that do not project do not count. The misfit's
// own size in pixels is what neighbours share: √(Σ r_a·r_b / pairs), unweighted, which
// noise leaves near 0.
//
// Neighbours come from the target's own positions: a view's points sorted by their
// target (y, x), and by (x, y), pair with the next one where that one lies within 1.5
// times the view's median step (rows and columns of a grid; the jump to the next row is
// longer). The cost is a sort and a pass per view, next to nothing beside a solve.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "core/iso3.hpp"
#include "core/observation.hpp"

namespace lumetra_optim::problems {

struct ResidualSmoothness {
  double ratio = 1.0;       // as above; 1 without any pair
  double rms_px = 0.0;      // the unweighted root-mean-square pixel error of the counted points
  std::size_t pairs = 0;    // neighbouring pairs counted
  std::size_t points = 0;   // points counted
  double cost = 0.0;        // ½ Σ w·|r|² over the counted points: the plain least-squares cost
  double misfit_px = 0.0;   // the smooth misfit's root-mean-square size, pixels
};

// One point of a view: its position on the target, its pixel residual and its weight.
struct TargetResidual {
  Eigen::Vector2d target;
  Eigen::Vector2d residual;
  double weight = 1.0;
};

// Sums the statistic over views.
class MisfitAccumulator {
 public:
  // Adds one view's points (any order; weight-0 points are ignored).
  void add_view(std::span<const TargetResidual> points);
  ResidualSmoothness result() const;

 private:
  void add_pairs(std::vector<TargetResidual>& points, bool rows);

  double diff_ = 0.0;
  double shared_ = 0.0;  // Σ r_a·r_b, unweighted
  double power_ = 0.0;
  double squared_px_ = 0.0;
  double weighted_squares_ = 0.0;
  std::size_t pairs_ = 0;
  std::size_t points_ = 0;
};

// The residuals of `obs` seen by `camera` (anything with `project_point_c`) at
// camera_se3_target, as TargetResidual records; points that do not project are left out.
template <class Camera>
std::vector<TargetResidual> view_residuals(const lumetra_core::CorrespondenceView& obs, const Camera& camera,
                                           const lumetra_core::Iso3& camera_se3_target) {
  std::vector<TargetResidual> out;
  out.reserve(obs.len());
  const Eigen::Matrix3d rotation = camera_se3_target.rotation_matrix();
  for (std::size_t k = 0; k < obs.points_3d.size() && k < obs.points_2d.size(); ++k) {
    if (!(obs.weight(k) > 0.0)) continue;
    const Eigen::Vector3d p = rotation * obs.points_3d[k] + camera_se3_target.translation;
    const std::optional<Eigen::Vector2d> pixel = camera.project_point_c(p);
    if (!pixel || !pixel->allFinite()) continue;
    out.push_back({obs.points_3d[k].head<2>(), *pixel - obs.points_2d[k], obs.weight(k)});
  }
  return out;
}

}  // namespace lumetra_optim::problems
