// Laser residual blocks through the solver: a one-camera problem whose only residuals
// are laser pixels recovers a perturbed laser plane with either residual type.
#include <cmath>
#include <string>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "laser_scene.hpp"
#include "optim/ir.hpp"
#include "optim/params.hpp"
#include "optim/residuals/components.hpp"
#include "optim/solver/backend.hpp"

namespace {

using namespace lumetra_optim;
using solver::BackendSolveOptions;
using solver::NllsBackend;
using ir::FixedMask;
using ir::ManifoldKind;

// Selects which of the two laser factors every residual block of a problem is built with.
enum class Kind { PointToPlane, LineDistance };

// The solver input in two halves: the problem structure, and start values keyed by the same names
// the parameter blocks are registered under.
struct LaserOnly {
  ir::ProblemIR ir;
  solver::ValueMap initial;
};

// The Map only views the caller's array; returning a VectorXd by value copies the numbers out, so
// the result does not depend on the array's lifetime.
Eigen::VectorXd vec(const double* v, int n) { return Eigen::Map<const Eigen::VectorXd>(v, n); }

// Camera and poses fixed at the truth, the plane free and started off the truth.
LaserOnly laser_only_problem(const lumetra_test::LaserScene& s, Kind kind, const Eigen::Vector3d& n0, double d0) {
  LaserOnly p;
  // The name here must match the key written to `initial` below, since the string is what ties a
  // block to its start value.
  const ir::ParamId k = p.ir.add_param_block("intrinsics", 4, ManifoldKind::Euclidean, FixedMask::all_fixed(4));
  const ir::ParamId dist = p.ir.add_param_block("distortion", 5, ManifoldKind::Euclidean, FixedMask::all_fixed(5));
  const ir::ParamId sensor = p.ir.add_param_block("sensor", 2, ManifoldKind::Euclidean, FixedMask::all_fixed(2));
  p.initial["intrinsics"] = vec(s.camera.intrinsics.data(), 4);
  p.initial["distortion"] = vec(s.camera.distortion.data(), 5);
  p.initial["sensor"] = vec(s.camera.tilt.data(), 2);
  std::vector<ir::ParamId> poses;
  for (std::size_t v = 0; v < s.poses.size(); ++v) {
    const std::string name = "pose_" + std::to_string(v);
    // Pose ids are kept in view order, so `poses[v]` below belongs to `s.views[v]`; there must be
    // at least as many poses as views.
    poses.push_back(p.ir.add_param_block(name, 7, ManifoldKind::SE3, FixedMask::all_fixed(7)));
    p.initial[name] = params::iso3_to_se3_dvec(s.poses[v]);
  }
  // The normal is stored as three numbers but moves on the unit sphere with two degrees of
  // freedom. With the distance that leaves three unknowns in the whole problem.
  const ir::ParamId n = p.ir.add_param_block("plane_normal", 3, ManifoldKind::S2, FixedMask::all_free());
  const ir::ParamId d = p.ir.add_param_block("plane_distance", 1, ManifoldKind::Euclidean, FixedMask::all_free());
  p.initial["plane_normal"] = n0;
  p.initial["plane_distance"] = Eigen::VectorXd::Constant(1, d0);
  const ir::CameraModelDesc camera{ir::DistortionKind::BrownConrady5, true};
  for (std::size_t v = 0; v < s.views.size(); ++v) {
    for (const Eigen::Vector2d& px : s.views[v].laser_pixels) {
      ir::ResidualBlock block;
      // Both factor kinds get the same parameter order: intrinsics, distortion, sensor, pose,
      // normal, distance.
      block.params = {k, dist, sensor, poses[v], n, d};
      block.loss = ir::RobustLoss::none();
      if (kind == Kind::PointToPlane) {
        block.factor = ir::LaserPointToPlane{camera, px, 1.0, ir::LaserChain::Direct{}};
      } else {
        block.factor = ir::LaserLineDistance{camera, px, 1.0, ir::LaserChain::Direct{}};
      }
      // Read only after the factor is assigned, because the dimension comes from the chosen
      // factor.
      block.residual_dim = block.factor.residual_dim();
      p.ir.add_residual_block(std::move(block));
    }
  }
  return p;
}

TEST(LaserSolve, LaserBlocksAloneRecoverAPerturbedPlane) {
  const lumetra_test::LaserScene s = lumetra_test::make_laser_scene(6, 0.0, 11);
  // The offset has length sqrt(0.0077), about 0.088, which tilts a unit normal by at most about 5
  // degrees. Renormalizing keeps the start value on the sphere.
  const Eigen::Vector3d n0 = (s.normal + Eigen::Vector3d(0.05, -0.04, 0.06)).normalized();
  const double d0 = s.distance + 0.02;
  for (Kind kind : {Kind::PointToPlane, Kind::LineDistance}) {
    SCOPED_TRACE(kind == Kind::PointToPlane ? "point to plane" : "line distance");
    const LaserOnly p = laser_only_problem(s, kind, n0, d0);
    ASSERT_TRUE(p.ir.validate().has_value());
    BackendSolveOptions opts;
    opts.max_iters = 100;
    // The tolerances are set far below the accuracy checked at the end, so that early stopping
    // does not decide the result.
    opts.abs_tol = 1e-30;
    opts.rel_tol = 1e-14;
    opts.min_cost = 1e-30;
    auto solved = NllsBackend::solve(p.ir, p.initial, opts, residuals::nlls_components());
    // A fatal assertion, because the lines after it dereference `solved`.
    ASSERT_TRUE(solved.has_value()) << solved.error().to_string();
    const Eigen::Vector3d n = solved->params.at("plane_normal");
    const double d = solved->params.at("plane_distance")[0];
    // The angle check below takes the dot product as a cosine, which needs unit length. It also
    // fixes the sign: a flipped normal would give an angle near pi and fail.
    EXPECT_NEAR(n.norm(), 1.0, 1e-12);
    // Noise-free pixels: the truth up to the pixel normalisation's five fixed-point
    // steps, far below a micro-radian.
    EXPECT_LT(std::acos(std::min(1.0, n.dot(s.normal))), 1e-6);
    // The start was off by 0.02, so the error must shrink at least 20000-fold.
    EXPECT_NEAR(d, s.distance, 1e-6);
    EXPECT_LT(solved->report.final_cost, 1e-8);
  }
}

}  // namespace
