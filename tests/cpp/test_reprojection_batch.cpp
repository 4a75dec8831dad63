// The reprojection batch (one view's points evaluated together, rotation and its
// derivatives once per view, the camera half by hand or on short dual numbers) against
// the single-point adapters it replaces (the generic dual path): same residuals and
// the same tangent Jacobian to 1e-9 relative, for every distortion model, both sensors
// and every pose chain, with free, partly fixed and fully fixed camera blocks and with
// a robust loss.
#include <cmath>
#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "core/camera_distortion.hpp"
#include "optim/ir.hpp"
#include "optim/params.hpp"
#include "optim/residuals/components.hpp"
#include "optim/residuals/factor_factory.hpp"
#include "optim/residuals/reprojection_batch.hpp"
#include "optim/solver/backend.hpp"
#include "optim/solver/problem.hpp"

namespace {

namespace ir = lumetra_optim::ir;
namespace residuals = lumetra_optim::residuals;
namespace solver = lumetra_optim::solver;
using lumetra_core::Iso3;

// The library's components without batches: every residual block through its own
// adapter.
class SingleBlocks final : public solver::SolverComponents {
 public:
  std::shared_ptr<const solver::SolverManifold> manifold(ir::ManifoldKind kind) const override {
    return residuals::nlls_components().manifold(kind);
  }
  std::unique_ptr<const solver::SolverFactor> factor(const ir::FactorKind& factor) const override {
    return residuals::nlls_components().factor(factor);
  }
};

Iso3 pose(double rx, double ry, double rz, double tx, double ty, double tz) {
  Iso3 t;
  t.rotation = Eigen::Vector4d(rx, ry, rz, 1.0).normalized();
  t.translation = {tx, ty, tz};
  return t;
}

enum class Chain { Direct, Rig, EyeInHand, EyeToHand, EyeInHandDelta, EyeToHandDelta };

const char* chain_name(Chain c) {
  switch (c) {
    case Chain::Direct: return "direct";
    case Chain::Rig: return "rig";
    case Chain::EyeInHand: return "eye in hand";
    case Chain::EyeToHand: return "eye to hand";
    case Chain::EyeInHandDelta: return "eye in hand with robot correction";
    case Chain::EyeToHandDelta: return "eye to hand with robot correction";
  }
  return "";
}

// How the camera blocks are held: all free, some entries fixed, the distortion block
// wholly fixed.
enum class Fixing { Free, Partly, DistortionFixed };

struct Problem {
  ir::ProblemIR ir;
  solver::ValueMap initial;
};

// Two views of a 3×2 grid of points 0.6–0.8 m in front of the camera, through `chain`.
Problem make_problem(ir::DistortionKind model, bool tilted, Chain chain, Fixing fixing, ir::RobustLoss loss) {
  Problem p;
  const std::size_t nd = ir::distortion_dim(model);
  const ir::FixedMask intrinsics_fixed =
      fixing == Fixing::Free ? ir::FixedMask::all_free() : ir::FixedMask::fix_indices({2});
  std::vector<ir::ParamId> camera{p.ir.add_param_block("intrinsics", 4, ir::ManifoldKind::Euclidean, intrinsics_fixed)};
  p.initial["intrinsics"] = Eigen::Vector4d(810, 795, 322, 241);
  if (nd > 0) {
    ir::FixedMask fixed = ir::FixedMask::all_free();
    if (fixing == Fixing::Partly && nd > 1) fixed = ir::FixedMask::fix_indices({nd - 1});
    if (fixing == Fixing::DistortionFixed) fixed = ir::FixedMask::all_fixed(nd);
    camera.push_back(p.ir.add_param_block("distortion", nd, ir::ManifoldKind::Euclidean, fixed));
    Eigen::VectorXd d(static_cast<Eigen::Index>(nd));
    for (std::size_t i = 0; i < nd; ++i) d[static_cast<Eigen::Index>(i)] = (i % 2 == 0 ? -0.04 : 0.02) / double(i + 1);
    p.initial["distortion"] = d;
  }
  if (tilted) {
    camera.push_back(p.ir.add_param_block("sensor", 2, ir::ManifoldKind::Euclidean, ir::FixedMask::all_free()));
    p.initial["sensor"] = Eigen::Vector2d(0.03, -0.02);
  }
  auto se3 = [&](const std::string& name, const Iso3& value) {
    p.initial[name] = lumetra_optim::params::iso3_to_se3_dvec(value);
    return p.ir.add_param_block(name, 7, ir::ManifoldKind::SE3, ir::FixedMask::all_free());
  };

  const Iso3 extr = pose(0.02, -0.03, 0.01, 0.05, -0.02, 0.01);
  const Iso3 handeye = pose(-0.1, 0.05, 0.2, 0.02, 0.03, 0.1);
  const Iso3 base_se3_gripper0 = pose(0.3, -0.2, 0.1, 0.4, 0.1, 0.5);
  const bool eye_in_hand = chain == Chain::EyeInHand || chain == Chain::EyeInHandDelta;
  const bool delta = chain == Chain::EyeInHandDelta || chain == Chain::EyeToHandDelta;
  std::vector<ir::ParamId> shared;
  if (chain == Chain::Rig) {
    shared.push_back(se3("extrinsics", extr));
  } else if (chain != Chain::Direct) {
    shared.push_back(se3("extrinsics", extr));
    shared.push_back(se3("handeye", handeye));
    // Target placed so that the first view sees it 0.7 m in front.
    const Iso3 cam_se3_target = pose(0.1, -0.05, 0.02, 0.03, -0.02, 0.7);
    const Iso3 target = eye_in_hand ? base_se3_gripper0 * handeye * extr * cam_se3_target
                                    : base_se3_gripper0.inverse() * handeye.inverse() * extr * cam_se3_target;
    shared.push_back(se3("target", target));
  }

  for (int v = 0; v < 2; ++v) {
    const Iso3 cam_se3_target = pose(0.1 - 0.15 * v, -0.05 + 0.1 * v, 0.02, 0.03, -0.02, 0.7 + 0.1 * v);
    std::vector<ir::ParamId> blocks = camera;
    ir::ReprojChain reproj_chain;
    const Iso3 motion = pose(0.03 * v, -0.02 * v, 0.01 * v, 0.01 * v, 0.02 * v, -0.01 * v);
    const Iso3 base_se3_gripper = base_se3_gripper0 * motion;
    const ir::HandEyeMode mode = eye_in_hand ? ir::HandEyeMode::EyeInHand : ir::HandEyeMode::EyeToHand;
    switch (chain) {
      case Chain::Direct:
        blocks.push_back(se3("pose/" + std::to_string(v), cam_se3_target));
        break;
      case Chain::Rig:
        blocks.push_back(shared[0]);
        blocks.push_back(se3("pose/" + std::to_string(v), extr * cam_se3_target));
        reproj_chain = ir::ReprojChain::Rig{};
        break;
      default:
        blocks.insert(blocks.end(), shared.begin(), shared.end());
        if (delta) {
          reproj_chain = ir::ReprojChain::HandEyeWithDelta{mode, base_se3_gripper};
          const std::string name = "robot_delta/" + std::to_string(v);
          blocks.push_back(p.ir.add_param_block(name, 6, ir::ManifoldKind::Euclidean, ir::FixedMask::all_free()));
          Eigen::VectorXd d(6);
          d << 0.002, -0.001, 0.0015 * (v + 1), 0.001, 0.0005, -0.002;
          p.initial[name] = d;
        } else {
          reproj_chain = ir::ReprojChain::HandEye{mode, base_se3_gripper};
        }
    }
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 2; ++j) {
        ir::ReprojPoint f;
        f.camera = {model, tilted};
        f.target_point = {-0.05 + 0.05 * i, -0.03 + 0.06 * j, 0.0};
        f.pixel = {300.0 + 40.0 * i + 7.0 * v, 230.0 + 50.0 * j - 3.0 * v};
        f.weight = 0.5 + 0.25 * (i + j);
        f.chain = reproj_chain;
        p.ir.add_residual_block(blocks, loss, f);
      }
    }
  }
  return p;
}

solver::CompiledProblem compile(const Problem& p, const solver::SolverComponents& components) {
  auto compiled = solver::NllsBackend::compile(p.ir, p.initial, components);
  if (!compiled) throw std::runtime_error(compiled.error().to_string());
  return std::move(*compiled);
}

// Brown–Conrady on an untilted sensor takes the hand-derived distortion derivatives;
// the other kernels, and any kernel before a tilted sensor, the local dual numbers.
template <class D, class S>
constexpr bool kHandDistortion = residuals::NllsReprojBatch<D, S>::kHandDistortion;
static_assert(kHandDistortion<residuals::BrownConrady5Kernel, residuals::IdentitySensorKernel>);
static_assert(!kHandDistortion<residuals::BrownConrady5Kernel, residuals::Scheimpflug2Kernel>);
static_assert(!kHandDistortion<residuals::RationalKernel, residuals::IdentitySensorKernel>);

TEST(ReprojectionBatch, MatchesTheSingleBlockDualPathForEveryModelSensorAndChain) {
  const SingleBlocks single;
  const Chain chains[] = {Chain::Direct,         Chain::Rig,           Chain::EyeInHand,
                          Chain::EyeToHand,      Chain::EyeInHandDelta, Chain::EyeToHandDelta};
  int case_index = 0;
  for (std::size_t m = 0; m < lumetra_core::kNumDistortionModels; ++m) {
    const auto model = static_cast<ir::DistortionKind>(m);
    for (bool tilted : {false, true}) {
      for (Chain chain : chains) {
        const Fixing fixing = static_cast<Fixing>(case_index % 3);
        const ir::RobustLoss loss = case_index % 4 == 1 ? ir::RobustLoss::huber(2.0) : ir::RobustLoss::none();
        ++case_index;
        SCOPED_TRACE(testing::Message() << "model " << m << (tilted ? ", tilted sensor, " : ", planar sensor, ")
                                        << chain_name(chain) << ", fixing " << static_cast<int>(fixing));
        const Problem p = make_problem(model, tilted, chain, fixing, loss);
        ASSERT_TRUE(p.ir.validate().has_value());
        const solver::CompiledProblem batched = compile(p, residuals::nlls_components());
        const solver::CompiledProblem reference = compile(p, single);
        // One unit per view against one per point.
        EXPECT_EQ(batched.num_units(), 2u);
        EXPECT_EQ(reference.num_units(), 12u);
        ASSERT_EQ(batched.num_free_columns(), reference.num_free_columns());

        const Eigen::VectorXd& x = batched.initial_values();
        solver::Jacobian jb = batched.make_jacobian(), jr = reference.make_jacobian();
        Eigen::VectorXd rb, rr, rb_plain;
        batched.evaluate(x, rb, jb);
        reference.evaluate(x, rr, jr);
        batched.evaluate_residuals(x, rb_plain);
        ASSERT_TRUE(rr.allFinite());
        ASSERT_LT(rr.cwiseAbs().maxCoeff(), 1e3);  // every point projects into the image
        EXPECT_LE((rb - rr).cwiseAbs().maxCoeff(), 1e-9 * rr.cwiseAbs().maxCoeff());
        EXPECT_LE((rb_plain - rr).cwiseAbs().maxCoeff(), 1e-9 * rr.cwiseAbs().maxCoeff());
        // The linearisation's values are the plain evaluation's, bit for bit: the loop
        // compares a step's cost with the cost it started from.
        EXPECT_TRUE((rb.array() == rb_plain.array()).all());
        const Eigen::MatrixXd db(jb), dr(jr);
        for (Eigen::Index c = 0; c < dr.cols(); ++c) {
          const double scale = dr.col(c).cwiseAbs().maxCoeff();
          ASSERT_GT(scale, 0.0) << "column " << c;
          EXPECT_LE((db.col(c) - dr.col(c)).cwiseAbs().maxCoeff(), 1e-9 * scale) << "column " << c;
        }
      }
    }
  }
  EXPECT_EQ(case_index, static_cast<int>(lumetra_core::kNumDistortionModels) * 2 * 6);
}

// Blocks that differ in anything the batch shares stay apart: another robot pose, loss
// or camera model starts a new batch; a single block of another kind is never batched.
TEST(ReprojectionBatch, OnlyPointsThatShareEverythingButTheirMeasurementAreBatched) {
  const Problem p = make_problem(ir::DistortionKind::BrownConrady5, false, Chain::EyeInHandDelta, Fixing::Free,
                                 ir::RobustLoss::none());
  // The six points of view 0 share blocks, loss, camera and robot pose.
  const std::span<const ir::ResidualBlock> run(p.ir.residuals);
  const solver::FactorBatch all = residuals::make_factor_batch(run);
  ASSERT_TRUE(all.factor);
  EXPECT_EQ(all.taken, 6u);
  EXPECT_EQ(all.factor->size(), 6u);

  std::vector<ir::ResidualBlock> changed(p.ir.residuals.begin(), p.ir.residuals.begin() + 6);
  std::get<ir::ReprojChain::HandEyeWithDelta>(std::get<ir::ReprojPoint>(changed[3].factor.value).chain.value)
      .base_se3_gripper.translation[0] += 1e-3;
  EXPECT_EQ(residuals::make_factor_batch(changed).taken, 3u);

  changed.assign(p.ir.residuals.begin(), p.ir.residuals.begin() + 6);
  changed[2].loss = ir::RobustLoss::cauchy(1.0);
  EXPECT_EQ(residuals::make_factor_batch(changed).taken, 2u);

  changed.assign(p.ir.residuals.begin(), p.ir.residuals.begin() + 6);
  std::get<ir::ReprojPoint>(changed[4].factor.value).camera.tilted_sensor = true;
  EXPECT_EQ(residuals::make_factor_batch(changed).taken, 4u);

  changed.assign(p.ir.residuals.begin(), p.ir.residuals.begin() + 6);
  changed[0].factor = ir::Se3TangentPrior{};
  const solver::FactorBatch none = residuals::make_factor_batch(changed);
  EXPECT_FALSE(none.factor);
  EXPECT_EQ(none.taken, 0u);
}

}  // namespace
