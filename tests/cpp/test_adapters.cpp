// Factor adapters and the factory: each (distortion kind, tilt) maps to the adapter of
// its kernel pair; the reprojection adapter returns exactly the residual model's
// values, plain and dual, with Jacobians that match central differences; the prior's
// worked example and its dual form; the manifold factory; and a solver-layer problem
// assembled from the factory whose tangent Jacobian matches differences of the
// residual along the manifold steps.
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "autodiff_check.hpp"
#include "core/fault.hpp"
#include "optim/residuals/adapter.hpp"
#include "optim/residuals/adapter_laser.hpp"
#include "optim/residuals/components.hpp"
#include "optim/residuals/factor_factory.hpp"
#include "optim/residuals/reprojection.hpp"
#include "optim/solver/backend.hpp"
#include "optim/solver/pose_manifolds.hpp"
#include "optim/solver/problem.hpp"
#include "optim/solver/unit_vector.hpp"

namespace {

namespace ir = lumetra_optim::ir;
namespace kernels = lumetra_optim::residuals;
using lumetra_optim::autodiff::Dual;
using lumetra_optim::residuals::make_factor_adapter;
using lumetra_optim::residuals::make_solver_manifold;
using lumetra_optim::residuals::NllsReprojFactor;
using lumetra_optim::residuals::NllsSe3TangentPriorFactor;
using lumetra_optim::solver::SolverFactor;

using Blocks = std::vector<std::vector<double>>;

template <class T>
std::vector<T> evaluate(const SolverFactor& f, const std::vector<std::vector<T>>& blocks, std::size_t dim) {
  const std::vector<std::span<const T>> spans(blocks.begin(), blocks.end());
  std::vector<T> r(dim);
  f.evaluate(std::span<const std::span<const T>>(spans), std::span<T>(r));
  return r;
}

lumetra_core::Iso3 iso(Eigen::Vector4d q, Eigen::Vector3d t) {
  lumetra_core::Iso3 x;
  x.rotation = q.normalized();
  x.translation = t;
  return x;
}

std::vector<double> pose(double qx, double qy, double qz, double tx, double ty, double tz) {
  const Eigen::Vector4d q = Eigen::Vector4d(qx, qy, qz, 1.0).normalized();
  return {q[0], q[1], q[2], q[3], tx, ty, tz};
}

// Block values for a factor's slots: a plausible camera and poses that keep the
// target point in front of it.
Blocks blocks_for(const ir::FactorKind& factor) {
  Blocks blocks;
  for (const ir::ParamSlotSpec& slot : factor.param_slots()) {
    const std::string name = slot.name;
    if (name == "intrinsics") {
      blocks.push_back({800, 780, 320, 240});
    } else if (name == "distortion") {
      std::vector<double> d;
      for (std::size_t i = 0; i < slot.dim; ++i) d.push_back((i % 2 ? 0.01 : -0.03) / static_cast<double>(i + 1));
      blocks.push_back(d);
    } else if (name == "sensor") {
      blocks.push_back({0.02, -0.015});
    } else if (name == "plane_normal") {
      // The laser plane x = 0.02 m (camera frame), tilted slightly towards the camera.
      blocks.push_back({0.98, 0.0, -0.2});
    } else if (name == "plane_distance") {
      blocks.push_back({-0.02});
    } else if (name == "robot_delta") {
      blocks.push_back({0.01, -0.02, 0.015, 0.003, -0.002, 0.001});
    } else if (slot.dim == 7) {
      // The pose that carries the target sits 0.8 m in front; the others stay near
      // the identity, so every chain keeps the point in front of the camera.
      const bool target_pose =
          name == "camera_se3_target" || name == "pose" || name == "target" || name == "target_ref";
      blocks.push_back(target_pose ? pose(0.05, -0.03, 0.02, 0.02, -0.01, 0.8)
                                   : pose(0.01, 0.02, -0.01, 0.01, 0.005, -0.02));
    } else {
      ADD_FAILURE() << "no test value for slot " << name;
    }
  }
  return blocks;
}

// The dual evaluation of a factor over every stored entry of its blocks: the same
// values as the plain one, derivatives as central differences.
void expect_dual_consistent(const SolverFactor& factor, const Blocks& blocks, std::size_t dim,
                            const std::string& what) {
  std::vector<std::size_t> sizes;
  std::vector<double> flat;
  for (const auto& b : blocks) {
    sizes.push_back(b.size());
    flat.insert(flat.end(), b.begin(), b.end());
  }
  auto f = [&](const auto& v) {
    using T = typename std::decay_t<decltype(v)>::value_type;
    std::vector<std::vector<T>> split;
    std::size_t at = 0;
    for (std::size_t n : sizes) {
      split.emplace_back(v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
    }
    return evaluate<T>(factor, split, dim);
  };
  lumetra_test::expect_autodiff_consistent(f, flat, 1e-6, what + " (dual)");
}

template <class D, class S>
void check_reprojection_adapter(ir::DistortionKind kind, bool tilted, const ir::ReprojChain& chain,
                                const std::string& what) {
  SCOPED_TRACE(what);
  static_assert(S::USES_BLOCK || std::is_same_v<S, kernels::IdentitySensorKernel>);
  ir::ReprojPoint data;
  data.camera = {kind, tilted};
  data.target_point = {0.03, -0.02, 0.0};
  data.pixel = {341.5, 226.25};
  data.weight = 2.5;
  data.chain = chain;
  const ir::FactorKind factor = data;

  const std::unique_ptr<const SolverFactor> adapter = make_factor_adapter(factor);
  ASSERT_NE(adapter, nullptr);
  using Expected = NllsReprojFactor<D, S>;
  ASSERT_NE(dynamic_cast<const Expected*>(adapter.get()), nullptr) << "wrong kernel pair";

  const Blocks blocks = blocks_for(factor);
  const std::vector<double> got = evaluate(*adapter, blocks, 2);
  const std::vector<std::span<const double>> spans(blocks.begin(), blocks.end());
  const std::array<double, 2> want =
      lumetra_optim::residuals::reproj_residual_model_generic<kernels::PinholeKernel, D, S, double>(
          chain, std::span<const std::span<const double>>(spans), {0.03, -0.02, 0.0}, {341.5, 226.25}, 2.5);
  EXPECT_TRUE(lumetra_test::bit_equal(got[0], want[0])) << got[0] << " vs " << want[0];
  EXPECT_TRUE(lumetra_test::bit_equal(got[1], want[1])) << got[1] << " vs " << want[1];
  EXPECT_GT(std::abs(got[0]) + std::abs(got[1]), 1.0);  // a residual that says something

  expect_dual_consistent(*adapter, blocks, 2, what);
}

// Every kernel pair, chosen by (distortion kind, tilt), on the direct chain: the
// kernel of each model of the list (the kernels' agreement with the models is checked
// in test_camera_kernel_agreement.cpp); the longer chains on the richest pair. The
// camera without distortion and tilt reads two blocks: intrinsics and the pose.
TEST(FactorAdapters, ReprojectionAdapterIsTheResidualModelForEveryKernelPair) {
  using K = ir::DistortionKind;
  using kernels::IdentitySensorKernel;
  using kernels::Scheimpflug2Kernel;
  const ir::ReprojChain direct = ir::ReprojChain::Direct{};
  lumetra_core::for_each_distortion_model([&]<class M>() {
    using D = kernels::KernelFor<M>;
    const ir::DistortionKind kind = ir::kDistortionKindOf<M>;
    check_reprojection_adapter<D, IdentitySensorKernel>(kind, false, direct, M::kName);
    check_reprojection_adapter<D, Scheimpflug2Kernel>(kind, true, direct, std::string(M::kName) + ", tilted");
  });
  static_assert(std::is_same_v<kernels::KernelFor<lumetra_core::NoDistortion>, kernels::NoDistortionKernel>);
  EXPECT_EQ(ir::FactorKind(ir::ReprojPoint{}).param_slots().size(), 2u);

  const lumetra_core::Iso3 robot = iso({0.01, -0.02, 0.03, 1.0}, {0.01, 0.02, -0.01});
  const std::vector<std::pair<ir::ReprojChain, std::string>> chains = {
      {ir::ReprojChain::Rig{}, "rig"},
      {ir::ReprojChain::HandEye{ir::HandEyeMode::EyeInHand, robot}, "hand-eye, eye in hand"},
      {ir::ReprojChain::HandEyeWithDelta{ir::HandEyeMode::EyeInHand, robot}, "hand-eye with delta, eye in hand"},
      {ir::ReprojChain::HandEyeWithDelta{ir::HandEyeMode::EyeToHand, robot}, "hand-eye with delta, eye to hand"},
  };
  for (const auto& [chain, name] : chains) {
    check_reprojection_adapter<kernels::BrownConrady5Kernel, Scheimpflug2Kernel>(K::BrownConrady5, true, chain, name);
  }
}

TEST(FactorAdapters, TangentPriorWorkedExampleAndDualScaling) {
  const ir::FactorKind factor = ir::Se3TangentPrior{{1, 1, 1, 100, 100, 100}};
  const auto adapter = make_factor_adapter(factor);
  ASSERT_NE(dynamic_cast<const NllsSe3TangentPriorFactor*>(adapter.get()), nullptr);
  const std::vector<double> got = evaluate<double>(*adapter, {{0.01, 0, 0, 0.001, 0, 0}}, 6);
  const std::vector<double> want{0.01, 0, 0, 0.1, 0, 0};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(got[i], want[i]) << "entry " << i;

  // Dual: entry i is w_i times x_i's whole gradient (here x_i carries a gradient of
  // length 8 with two non-zero entries).
  const std::array<double, 6> w{0.5, -2, 3, 100, 7, 0.25};
  const NllsSe3TangentPriorFactor prior({w});
  std::vector<Dual> x;
  for (int i = 0; i < 6; ++i) {
    const double g[8] = {1.0 * i, 0, 0, 0, 0, 0, 0, -0.5 + i};
    x.push_back(Dual::with_gradient(0.1 * (i + 1), g, 8));
  }
  const std::vector<Dual> r = evaluate<Dual>(prior, {x}, 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_DOUBLE_EQ(r[i].value(), w[i] * x[i].value());
    ASSERT_EQ(r[i].size(), 8);
    for (int k = 0; k < 8; ++k) EXPECT_DOUBLE_EQ(r[i].d(k), w[i] * x[i].d(k));
  }
}

TEST(FactorAdapters, FactoryAnswersForEveryKind) {
  ir::LaserLineDistance line;
  line.camera = {ir::DistortionKind::BrownConrady5, true};
  EXPECT_NE(make_factor_adapter(line), nullptr);
  EXPECT_NE(make_factor_adapter(ir::LaserPointToPlane{}), nullptr);

  EXPECT_EQ(make_solver_manifold(ir::ManifoldKind::Euclidean), nullptr);
  const auto se3 = make_solver_manifold(ir::ManifoldKind::SE3);
  const auto so3 = make_solver_manifold(ir::ManifoldKind::SO3);
  const auto s2 = make_solver_manifold(ir::ManifoldKind::S2);
  ASSERT_NE(dynamic_cast<const lumetra_optim::solver::Se3Manifold*>(se3.get()), nullptr);
  ASSERT_NE(dynamic_cast<const lumetra_optim::solver::So3Manifold*>(so3.get()), nullptr);
  ASSERT_NE(dynamic_cast<const lumetra_optim::solver::UnitVector3Manifold*>(s2.get()), nullptr);
  EXPECT_EQ(se3->tangent_size(), 6);
  EXPECT_EQ(so3->tangent_size(), 3);
  EXPECT_EQ(s2->tangent_size(), 2);
}

// A laser adapter of every kernel pair returns its residual model's value bit for bit
// and derivatives that match central differences, on a geometry away from the
// penalties: a laser plane x = 0.02 m in front of the target through a pixel near its
// image.
template <class Record, class D, class S>
void check_laser_adapter(ir::DistortionKind kind, bool tilted, const ir::LaserChain& chain, const std::string& what) {
  SCOPED_TRACE(what);
  Record data;
  data.camera = {kind, tilted};
  data.laser_pixel = {345.0, 231.5};
  data.weight = 2.5;
  data.chain = chain;
  const ir::FactorKind factor = data;
  const std::unique_ptr<const SolverFactor> adapter = make_factor_adapter(factor);
  ASSERT_NE(adapter, nullptr);
  using Family = lumetra_optim::residuals::AdapterFamily<Record>;
  using Expected = typename Family::template Adapter<D, S>;
  ASSERT_NE(dynamic_cast<const Expected*>(adapter.get()), nullptr) << "wrong kernel pair";

  const Blocks blocks = blocks_for(factor);
  const std::vector<std::span<const double>> spans(blocks.begin(), blocks.end());
  const lumetra_optim::autodiff::BlockList<double> list(spans);
  double want = 0.0;
  if constexpr (std::is_same_v<Record, ir::LaserLineDistance>) {
    want = lumetra_optim::residuals::laser_line_distance_model_generic<D, S, double>(
        chain, list, {345.0, 231.5}, 2.5);
  } else {
    want = lumetra_optim::residuals::laser_point_to_plane_model_generic<D, S, double>(
        chain, list, {345.0, 231.5}, 2.5);
  }
  const std::vector<double> got = evaluate(*adapter, blocks, 1);
  EXPECT_TRUE(lumetra_test::bit_equal(got[0], want)) << got[0] << " vs " << want;
  EXPECT_LT(std::abs(got[0]), 1e5) << "a penalty says nothing about the adapter";
  EXPECT_GT(std::abs(got[0]), 0.0);

  expect_dual_consistent(*adapter, blocks, 1, what);
}

// Both laser families over every kernel pair of the model list on the direct chain, and
// the hand-eye chains on the richest pair.
TEST(FactorAdapters, LaserAdaptersAreTheirResidualModelsForEveryKernelPair) {
  using kernels::IdentitySensorKernel;
  using kernels::Scheimpflug2Kernel;
  const ir::LaserChain direct = ir::LaserChain::Direct{};
  lumetra_core::for_each_distortion_model([&]<class M>() {
    using D = kernels::KernelFor<M>;
    const ir::DistortionKind kind = ir::kDistortionKindOf<M>;
    const std::string name = M::kName;
    check_laser_adapter<ir::LaserLineDistance, D, IdentitySensorKernel>(kind, false, direct, "line, " + name);
    check_laser_adapter<ir::LaserLineDistance, D, Scheimpflug2Kernel>(kind, true, direct, "line, tilted " + name);
    check_laser_adapter<ir::LaserPointToPlane, D, IdentitySensorKernel>(kind, false, direct, "plane, " + name);
    check_laser_adapter<ir::LaserPointToPlane, D, Scheimpflug2Kernel>(kind, true, direct, "plane, tilted " + name);
  });
  const lumetra_core::Iso3 robot = iso({0.01, -0.02, 0.03, 1.0}, {0.01, 0.02, -0.01});
  for (const auto& [chain, name] : std::vector<std::pair<ir::LaserChain, std::string>>{
           {ir::LaserChain::HandEye{ir::HandEyeMode::EyeInHand, robot}, "hand-eye"},
           {ir::LaserChain::HandEyeWithDelta{ir::HandEyeMode::EyeToHand, robot}, "hand-eye with delta"}}) {
    check_laser_adapter<ir::LaserLineDistance, kernels::BrownConrady5Kernel, Scheimpflug2Kernel>(
        ir::DistortionKind::BrownConrady5, true, chain, "line, " + name);
    check_laser_adapter<ir::LaserPointToPlane, kernels::BrownConrady5Kernel, Scheimpflug2Kernel>(
        ir::DistortionKind::BrownConrady5, true, chain, "plane, " + name);
  }
  // A residual buffer of another length is a fault.
  const auto line = make_factor_adapter(ir::LaserLineDistance{});
  EXPECT_THROW(evaluate<double>(*line, {{800, 780, 320, 240}}, 2), lumetra_core::InternalFault);
}

TEST(FactorAdapters, MiswiredBlocksAreInternalFaults) {
  const auto prior = make_factor_adapter(ir::Se3TangentPrior{{1, 1, 1, 1, 1, 1}});
  EXPECT_THROW(evaluate<double>(*prior, {}, 6), lumetra_core::InternalFault);
  try {
    evaluate<double>(*prior, {{0, 0, 0, 0, 0}}, 6);
    ADD_FAILURE() << "no fault";
  } catch (const lumetra_core::InternalFault& e) {
    EXPECT_STREQ(e.what(), "Matrix index out of bounds.");
  }
  // A residual buffer of the wrong length.
  EXPECT_THROW(evaluate<double>(*prior, {{0, 0, 0, 0, 0, 0}}, 5), lumetra_core::InternalFault);
  const auto reproj = make_factor_adapter(ir::ReprojPoint{});
  EXPECT_THROW(evaluate<double>(*reproj, {{800, 800, 320, 240}}, 2), lumetra_core::InternalFault);
}

// The adapters and manifolds as the solver layer uses them: a view of a planar target
// through a Brown–Conrady camera on an SE3 pose, the SO3 and S2 manifolds on blocks
// that a quadratic factor reads, and a robot-delta prior. The tangent Jacobian of the
// whole problem must equal central differences of the residual along apply_step.
class QuadraticOnBlock final : public SolverFactor {
 public:
  explicit QuadraticOnBlock(std::vector<double> target) : target_(std::move(target)) {}
  void evaluate(lumetra_optim::solver::BlockList<double> p, std::span<double> r) const override { eval(p, r); }
  void evaluate(lumetra_optim::solver::BlockList<Dual> p, std::span<Dual> r) const override { eval(p, r); }

 private:
  template <class T>
  void eval(lumetra_optim::solver::BlockList<T> p, std::span<T> r) const {
    for (std::size_t i = 0; i < target_.size(); ++i) r[i] = (p[0][i] - target_[i]) * (p[0][i] + 1.0);
  }
  std::vector<double> target_;
};

TEST(FactorAdapters, SolverJacobianThroughFactoryObjectsMatchesSteps) {
  using lumetra_optim::solver::CompiledProblem;
  using lumetra_optim::solver::ProblemBuilder;
  auto to_vec = [](const std::vector<double>& v) { return Eigen::VectorXd(Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()))); };
  const Eigen::Vector4d q = Eigen::Vector4d(0.3, -0.2, 0.1, 0.9).normalized();
  ProblemBuilder builder;
  const auto pose_block = builder.add_block("pose", to_vec(pose(0.05, -0.03, 0.02, 0.02, -0.01, 0.8)));
  const auto quat = builder.add_block("quat", to_vec({q[0], q[1], q[2], q[3]}));
  const auto normal = builder.add_block("normal", to_vec({0.36, -0.48, 0.8}));
  const auto cam = builder.add_block("cam", to_vec({800, 780, 320, 240}));
  const auto dist = builder.add_block("dist", to_vec({-0.1, 0.02, -0.001, 0.0005, -0.0003}));
  const auto delta = builder.add_block("delta", to_vec({0.01, -0.02, 0.015, 0.003, -0.002, 0.001}));
  builder.set_manifold(pose_block, make_solver_manifold(ir::ManifoldKind::SE3));
  builder.set_manifold(quat, make_solver_manifold(ir::ManifoldKind::SO3));
  builder.set_manifold(normal, make_solver_manifold(ir::ManifoldKind::S2));
  builder.fix_entry(cam, 2);

  ir::ReprojPoint data;
  data.camera = {ir::DistortionKind::BrownConrady5, false};
  data.weight = 1.5;
  int n = 0;
  for (double x : {-0.05, 0.0, 0.05}) {
    for (double y : {-0.04, 0.04}) {
      data.target_point = {x, y, 0.0};
      data.pixel = {320 + 900 * x + n, 240 + 900 * y - n};
      ++n;
      builder.add_residual_block(ir::ReprojPoint::kResidualDim, {cam, dist, pose_block}, make_factor_adapter(data),
                                 ir::RobustLoss::none());
    }
  }
  builder.add_residual_block(ir::Se3TangentPrior::kResidualDim, {delta},
                             make_factor_adapter(ir::Se3TangentPrior{{1, 2, 3, 40, 50, 60}}),
                             ir::RobustLoss::none());
  builder.add_residual_block(4, {quat}, std::make_unique<QuadraticOnBlock>(std::vector<double>{0.1, 0.2, 0.3, 0.9}),
                             ir::RobustLoss::none());
  builder.add_residual_block(3, {normal}, std::make_unique<QuadraticOnBlock>(std::vector<double>{0.0, 0.6, 0.8}),
                             ir::RobustLoss::none());

  const CompiledProblem problem = std::move(builder).compile();
  const Eigen::VectorXd values = problem.initial_values();
  const int cols = problem.num_free_columns();
  EXPECT_EQ(cols, 3 + 5 + 6 + 6 + 3 + 2);
  auto jac = problem.make_jacobian();
  Eigen::VectorXd r;
  problem.evaluate(values, r, jac);
  const Eigen::MatrixXd dense(jac);

  Eigen::MatrixXd fd(dense.rows(), cols);
  for (int j = 0; j < cols; ++j) {
    const double h = 1e-6;
    Eigen::VectorXd dx = Eigen::VectorXd::Zero(cols);
    dx[j] = h;
    Eigen::VectorXd rp, rm;
    problem.evaluate_residuals(problem.apply_step(values, dx), rp);
    problem.evaluate_residuals(problem.apply_step(values, -dx), rm);
    fd.col(j) = (rp - rm) / (2 * h);
  }
  const double scale = std::max(1.0, fd.cwiseAbs().maxCoeff());
  EXPECT_LT((dense - fd).cwiseAbs().maxCoeff(), 1e-6 * scale) << "solver:\n" << dense << "\ndifferences:\n" << fd;
}

// A whole solve with the library's own components: one view of a planar grid through
// a Brown–Conrady camera (camera blocks fixed), the pose recovered from a perturbed
// start. Noise-free pixels give the true pose to solver precision. With 0.2 px of
// noise the solve must end at a cost no higher than the truth's own (½ Σ noise²) and
// near the true pose: a small planar grid at 0.8 m leaves its tilt the weakest
// direction, a few milliradians for this noise.
TEST(FactorAdapters, BackendRecoversAPoseWithTheLibraryComponents) {
  using lumetra_optim::solver::BackendSolveOptions;
  using lumetra_optim::solver::NllsBackend;
  using lumetra_optim::solver::ValueMap;

  const std::vector<double> cam{800, 780, 320, 240}, dist{-0.1, 0.02, -0.001, 0.0005, -0.0003};
  const std::vector<double> truth = pose(0.05, -0.03, 0.02, 0.02, -0.01, 0.8);
  auto to_vec = [](const std::vector<double>& v) {
    return Eigen::VectorXd(Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size())));
  };

  for (double sigma : {0.0, 0.2}) {
    SCOPED_TRACE("pixel noise " + std::to_string(sigma));
    std::mt19937 rng(21);
    std::normal_distribution<double> noise(0.0, 1.0);
    double truth_cost = 0.0;
    ir::ProblemIR problem;
    const ir::ParamId cam_id = problem.add_param_block("cam", 4, ir::ManifoldKind::Euclidean, ir::FixedMask::all_fixed(4));
    const ir::ParamId dist_id = problem.add_param_block("dist", 5, ir::ManifoldKind::Euclidean, ir::FixedMask::all_fixed(5));
    const ir::ParamId pose_id = problem.add_param_block("pose/0", 7, ir::ManifoldKind::SE3, ir::FixedMask::all_free());
    for (int i = 0; i < 7; ++i) {
      for (int j = 0; j < 5; ++j) {
        ir::ReprojPoint data;
        data.camera = {ir::DistortionKind::BrownConrady5, false};
        data.target_point = {-0.09 + 0.03 * i, -0.06 + 0.03 * j, 0.0};
        // The model's prediction at the truth: the residual against pixel 0 is −u.
        data.pixel = {0.0, 0.0};
        data.weight = 1.0;
        const auto adapter = make_factor_adapter(data);
        const std::vector<double> r = evaluate<double>(*adapter, {cam, dist, truth}, 2);
        const double nu = sigma * noise(rng), nv = sigma * noise(rng);
        truth_cost += 0.5 * (nu * nu + nv * nv);
        data.pixel = {-r[0] + nu, -r[1] + nv};
        problem.add_residual_block({cam_id, dist_id, pose_id}, ir::RobustLoss::none(), data);
      }
    }
    ValueMap init;
    init["cam"] = to_vec(cam);
    init["dist"] = to_vec(dist);
    init["pose/0"] = to_vec(pose(0.08, -0.05, 0.0, 0.04, 0.01, 0.75));

    BackendSolveOptions options;
    options.abs_tol = 1e-12;
    options.rel_tol = 1e-12;
    options.min_cost = 1e-20;
    options.max_iters = 50;
    const auto solved = NllsBackend::solve(problem, init, options, lumetra_optim::residuals::nlls_components());
    ASSERT_TRUE(solved.has_value()) << solved.error().to_string();
    const Eigen::VectorXd& got = solved->params.at("pose/0");
    const Eigen::Vector4d q = got.head<4>().normalized();
    const Eigen::Quaterniond dq = Eigen::Quaterniond(q[3], q[0], q[1], q[2]).conjugate() *
                                  Eigen::Quaterniond(truth[3], truth[0], truth[1], truth[2]);
    const double angle = 2.0 * std::atan2(dq.vec().norm(), std::abs(dq.w()));
    const double offset = (got.tail<3>() - to_vec({truth[4], truth[5], truth[6]})).norm();
    if (sigma == 0.0) {
      EXPECT_LT(angle, 1e-9);
      EXPECT_LT(offset, 1e-9);
      EXPECT_LT(solved->report.final_cost, 1e-16);
    } else {
      EXPECT_LT(angle, 1e-2);
      EXPECT_LT(offset, 5e-3);
      EXPECT_LE(solved->report.final_cost, truth_cost);
      // Six fitted degrees of freedom take out about 6σ²/2 of the 70σ²/2 expected.
      EXPECT_GT(solved->report.final_cost, 0.25 * truth_cost);
    }
    EXPECT_EQ(solved->params.at("cam"), to_vec(cam));
  }
}

}  // namespace
