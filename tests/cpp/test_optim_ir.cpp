// Problem description: slot tables of every factor and chain, and every rule of
// `validate` with its exact message, in its order of checks.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "optim/ir.hpp"

namespace {

using namespace lumetra_optim::ir;

// Flattens each slot to one "name:dim:manifold" string, such as "camera_se3_target:7:SE3", so a
// single vector comparison checks the count, the order and all three properties, and a mismatch
// prints readably.
std::vector<std::string> slot_names(const FactorKind& f) {
  std::vector<std::string> out;
  for (const auto& s : f.param_slots()) {
    out.push_back(std::string(s.name) + ":" + std::to_string(s.dim) + ":" +
                  std::string(debug_name(s.manifold)));
  }
  return out;
}

TEST(ProblemIR, SlotTablesOfEveryFactorAndChain) {
  // Gives neither a distortion nor a sensor slot: the first two cases go straight from intrinsics
  // to the poses. The `bc_tilt` model adds both, as "distortion:5" and "sensor:2".
  const CameraModelDesc plain{DistortionKind::None, false};
  const CameraModelDesc bc_tilt{DistortionKind::BrownConrady5, true};
  const ReprojChain::HandEye he{HandEyeMode::EyeToHand, {}};
  const ReprojChain::HandEyeWithDelta hed{HandEyeMode::EyeInHand, {}};
  const LaserChain::HandEye lhe{HandEyeMode::EyeInHand, {}};
  const LaserChain::HandEyeWithDelta lhed{HandEyeMode::EyeInHand, {}};

  struct Case {
    FactorKind factor;
    std::vector<std::string> slots;
    std::size_t residual_dim;
  };
  // The expected order is intrinsics, then distortion unless the kind is None, then sensor when
  // the camera flag is true, then the chain's poses. Laser factors follow these with plane_normal
  // and plane_distance, and robot_delta comes last in the chains with a delta. The position in
  // this list is the position of the id in `ResidualBlock::params`, so reordering slots changes
  // what existing residual blocks mean.
  const std::vector<Case> cases = {
      {ReprojPoint{plain, {}, {}, 1.0, ReprojChain::Direct{}},
       {"intrinsics:4:Euclidean", "camera_se3_target:7:SE3"}, 2},
      {ReprojPoint{plain, {}, {}, 1.0, ReprojChain::Rig{}},
       {"intrinsics:4:Euclidean", "extrinsics:7:SE3", "pose:7:SE3"}, 2},
      {ReprojPoint{{DistortionKind::Rational8, false}, {}, {}, 1.0, he},
       {"intrinsics:4:Euclidean", "distortion:8:Euclidean", "extrinsics:7:SE3", "handeye:7:SE3",
        "target:7:SE3"}, 2},
      {ReprojPoint{bc_tilt, {}, {}, 1.0, hed},
       {"intrinsics:4:Euclidean", "distortion:5:Euclidean", "sensor:2:Euclidean",
        "extrinsics:7:SE3", "handeye:7:SE3", "target:7:SE3", "robot_delta:6:Euclidean"}, 2},
      {LaserPointToPlane{{DistortionKind::ThinPrism9, false}, {}, 1.0, LaserChain::Direct{}},
       {"intrinsics:4:Euclidean", "distortion:9:Euclidean", "camera_se3_target:7:SE3",
        "plane_normal:3:S2", "plane_distance:1:Euclidean"}, 1},
      {LaserPointToPlane{{DistortionKind::Division1, true}, {}, 1.0, lhe},
       {"intrinsics:4:Euclidean", "distortion:1:Euclidean", "sensor:2:Euclidean",
        "cam_se3_rig:7:SE3", "handeye:7:SE3", "target_ref:7:SE3", "plane_normal:3:S2",
        "plane_distance:1:Euclidean"}, 1},
      {LaserLineDistance{bc_tilt, {}, 1.0, lhed},
       {"intrinsics:4:Euclidean", "distortion:5:Euclidean", "sensor:2:Euclidean",
        "cam_se3_rig:7:SE3", "handeye:7:SE3", "target_ref:7:SE3", "plane_normal:3:S2",
        "plane_distance:1:Euclidean", "robot_delta:6:Euclidean"}, 1},
      {Se3TangentPrior{}, {"robot_delta:6:Euclidean"}, 6},
  };
  // The cases carry no label, so the index is streamed to identify a failing one. EXPECT rather
  // than ASSERT lets the remaining cases still run.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(slot_names(cases[i].factor), cases[i].slots) << "case " << i;
    EXPECT_EQ(cases[i].factor.residual_dim(), cases[i].residual_dim) << "case " << i;
  }
  // The same names open the slot messages checked further down, for example "LaserLineDistance
  // factor requires 9 params", so a rename changes those texts too.
  EXPECT_EQ(FactorKind(LaserLineDistance{}).name(), "LaserLineDistance");
  EXPECT_EQ(FactorKind(Se3TangentPrior{}).name(), "Se3TangentPrior");
}

TEST(ProblemIR, FixedMaskConstructors) {
  EXPECT_TRUE(FixedMask::all_free().is_empty());
  EXPECT_EQ(FixedMask::all_fixed(3).indices(), (std::vector<std::size_t>{0, 1, 2}));
  // Unsorted input with a duplicate: {4, 1, 4, 2} must come back as {1, 2, 4}, ascending and with
  // 4 kept once.
  const FixedMask m = FixedMask::fix_indices({4, 1, 4, 2});
  EXPECT_EQ(m.indices(), (std::vector<std::size_t>{1, 2, 4}));
  EXPECT_TRUE(m.is_fixed(4));
  // 3 lies between the fixed indices 2 and 4, so membership must be tested by value and not by the
  // range the mask spans.
  EXPECT_FALSE(m.is_fixed(3));
}

TEST(ProblemIR, AddParamBlockNumbersBlocksInOrder) {
  ProblemIR ir;
  // The returned id is the block's position in `params`, starting at 0. `validate` later insists
  // on this match between id and position.
  EXPECT_EQ(ir.add_param_block("cam", 4, ManifoldKind::Euclidean, FixedMask::all_free()).value, 0u);
  // Passes the name as a std::string, where the call above passes a literal; both must be
  // accepted.
  const std::string owned = "pose/0";
  EXPECT_EQ(ir.add_param_block(owned, 7, ManifoldKind::SE3, FixedMask::all_free()).value, 1u);
  EXPECT_EQ(ir.params[1].name, "pose/0");
  EXPECT_EQ(ir.params[1].id.debug(), "ParamId(1)");
  EXPECT_TRUE(ir.validate().has_value());
}

// A valid direct reprojection problem that each case below breaks in one place.
ProblemIR direct_problem() {
  ProblemIR ir;
  const ParamId cam = ir.add_param_block("cam", 4, ManifoldKind::Euclidean, FixedMask::all_free());
  const ParamId pose = ir.add_param_block("pose/0", 7, ManifoldKind::SE3, FixedMask::all_free());
  // The ids stand in the slot order of a direct ReprojPoint without distortion: cam fills
  // intrinsics, pose fills camera_se3_target. The closing 2 is the residual dimension and has to
  // equal the factor's own.
  ir.add_residual_block(ResidualBlock{
      {cam, pose}, RobustLoss::none(),
      ReprojPoint{{DistortionKind::None, false}, {0.1, 0.2, 0.0}, {320, 240}, 1.0,
                  ReprojChain::Direct{}},
      2});
  return ir;
}

// The largest laser block: hand-eye with robot correction, Brown–Conrady, tilted.
ProblemIR laser_problem() {
  ProblemIR ir;
  const FixedMask free = FixedMask::all_free();
  // A braced list is evaluated left to right, so the blocks get ids 0 to 8 in the slot order of
  // the factor below. Cases further down rely on these positions: `params[1]` is the distortion
  // block and `params[6]` the plane normal.
  std::vector<ParamId> ids = {
      ir.add_param_block("cam", 4, ManifoldKind::Euclidean, free),
      ir.add_param_block("dist", 5, ManifoldKind::Euclidean, free),
      ir.add_param_block("sensor", 2, ManifoldKind::Euclidean, free),
      ir.add_param_block("extr/0", 7, ManifoldKind::SE3, free),
      ir.add_param_block("handeye", 7, ManifoldKind::SE3, free),
      ir.add_param_block("target", 7, ManifoldKind::SE3, free),
      ir.add_param_block("plane_normal", 3, ManifoldKind::S2, free),
      ir.add_param_block("plane_distance", 1, ManifoldKind::Euclidean, free),
      ir.add_param_block("robot_delta/0", 6, ManifoldKind::Euclidean, free),
  };
  ir.add_residual_block(ResidualBlock{
      ids, RobustLoss::huber(1.0),
      LaserLineDistance{{DistortionKind::BrownConrady5, true}, {10, 20}, 1.0,
                        LaserChain::HandEyeWithDelta{HandEyeMode::EyeInHand, {}}},
      1});
  return ir;
}

TEST(ProblemIR, ValidateReportsTheFirstFailureWithItsText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    // Builds a fresh problem for each case, so one case's damage can't leak into another.
    std::function<ProblemIR()> build;
    const char* message;  // nullptr: valid
  };
  const std::vector<Case> cases = {
      {"valid direct", [] { return direct_problem(); }, nullptr},
      {"valid largest laser block", [] { return laser_problem(); }, nullptr},
      {"empty description", [] { return ProblemIR{}; }, nullptr},
      {"blocks without residuals",
       [] {
         ProblemIR ir = direct_problem();
         ir.residuals.clear();
         return ir;
       },
       nullptr},
      {"id mismatch comes before everything",
       [] {
         ProblemIR ir = direct_problem();
         // Positions 1 and 2 both carry id 5, and block 1 is also an SE3 block of dimension 3. The
         // report must name position 1, the first mismatch, and not the manifold.
         ir.params[1].id = ParamId{5};
         ir.params[1].dim = 3;  // also a manifold fault, reported later
         ir.params.push_back(ir.params[0]);
         ir.params[2].id = ParamId{5};
         return ir;
       },
       "param id mismatch: expected 1, got ParamId(5)"},
      {"block 2 carrying id 5",
       [] {
         ProblemIR ir = direct_problem();
         // The copy of block 0 would carry id 0 at position 2; it is given 5 instead, while
         // positions 0 and 1 stay correct, so the expected id in the message is 2.
         ir.params.push_back(ir.params[0]);
         ir.params[2].id = ParamId{5};
         return ir;
       },
       "param id mismatch: expected 2, got ParamId(5)"},
      {"S2 of dimension 4",
       [] {
         ProblemIR ir;
         ir.add_param_block("plane_normal", 4, ManifoldKind::S2, FixedMask::all_free());
         return ir;
       },
       "param plane_normal manifold S2 incompatible with dim 4"},
      {"SO3 of dimension 3",
       [] {
         ProblemIR ir;
         ir.add_param_block("rot", 3, ManifoldKind::SO3, FixedMask::all_free());
         return ir;
       },
       "param rot manifold SO3 incompatible with dim 3"},
      {"Euclidean of dimension 0 passes",
       [] {
         ProblemIR ir;
         ir.add_param_block("empty", 0, ManifoldKind::Euclidean, FixedMask::all_free());
         return ir;
       },
       nullptr},
      {"fixed index out of range",
       [] {
         ProblemIR ir = direct_problem();
         // The cam block has dimension 4, so its valid indices are 0 to 3. Index 1 passes and 4,
         // one past the end, is reported.
         ir.params[0].fixed = FixedMask::fix_indices({1, 4});
         return ir;
       },
       "param cam fixed index 4 out of range"},
      {"bound index out of range",
       [] {
         ProblemIR ir = direct_problem();
         // The first bound is sound and the second has a proper interval, so only index 4 is at
         // fault and the check must go beyond the first entry.
         ir.params[0].bounds = std::vector<Bound>{{0, 1.0, 2.0}, {4, 0.0, 1.0}};
         return ir;
       },
       "param cam bound index 4 out of range"},
      {"bound lower above upper",
       [] {
         ProblemIR ir = direct_problem();
         ir.params[0].bounds = std::vector<Bound>{{2, 1.5, 0.25}};
         return ir;
       },
       "param cam bound lower 1.5 > upper 0.25"},
      {"NaN lower bound",
       [nan] {
         ProblemIR ir = direct_problem();
         // Every ordered comparison with NaN is false, so a plain `lower > upper` test would let
         // this bound through. The check has to fail whenever `lower <= upper` doesn't hold. The
         // text also fixes the number format: "NaN", and "1" for 1.0.
         ir.params[0].bounds = std::vector<Bound>{{2, nan, 1.0}};
         return ir;
       },
       "param cam bound lower NaN > upper 1"},
      {"equal bounds and empty bound list pass",
       [] {
         ProblemIR ir = direct_problem();
         ir.params[0].bounds = std::vector<Bound>{{2, 3.0, 3.0}};
         ir.params[1].bounds = std::vector<Bound>{};
         return ir;
       },
       nullptr},
      {"blocks are checked before residuals",
       [] {
         ProblemIR ir = direct_problem();
         // This residual fault (3 against the factor's 2) must stay unreported, because the bad
         // index in block 1 is found first.
         ir.residuals[0].residual_dim = 3;
         ir.params[1].fixed = FixedMask::fix_indices({9});
         return ir;
       },
       "param pose/0 fixed index 9 out of range"},
      {"residual dim wins over a wrong parameter list",
       [] {
         ProblemIR ir = direct_problem();
         ir.residuals[0].residual_dim = 1;
         ir.residuals[0].params.push_back(ParamId{0});
         return ir;
       },
       "residual 0 dim 1 does not match factor expectation 2"},
      {"missing param",
       [] {
         ProblemIR ir = direct_problem();
         ir.add_residual_block(ir.residuals[0]);
         // Three ids are also one too many for this factor, yet the missing reference is reported
         // before the count, and 7 before 9.
         ir.residuals[1].params = {ParamId{0}, ParamId{7}, ParamId{9}};
         return ir;
       },
       "residual 1 references missing param ParamId(7)"},
      {"slot count",
       [] {
         ProblemIR ir = direct_problem();
         // Id 0 exists, so the reference check passes and only the count, 3 against 2, can fail.
         ir.residuals[0].params.push_back(ParamId{0});
         return ir;
       },
       "ReprojPoint factor requires 2 params [intrinsics, camera_se3_target], got 3"},
      {"slot count of the largest laser block",
       [] {
         ProblemIR ir = laser_problem();
         ir.residuals[0].params.pop_back();
         return ir;
       },
       "LaserLineDistance factor requires 9 params [intrinsics, distortion, sensor, cam_se3_rig, "
       "handeye, target_ref, plane_normal, plane_distance, robot_delta], got 8"},
      {"prior slot count",
       [] {
         ProblemIR ir;
         // The dimension 6 matches the prior, so validation gets past that check and reaches the
         // count with an empty id list.
         ir.add_residual_block(ResidualBlock{{}, RobustLoss::none(), Se3TangentPrior{}, 6});
         return ir;
       },
       "Se3TangentPrior factor requires 1 params [robot_delta], got 0"},
      {"6-value Euclidean block in the pose slot",
       [] {
         ProblemIR ir = direct_problem();
         // Six Euclidean values are a valid block by themselves; the fault shows only when the
         // block is matched against its slot.
         ir.params[1].dim = 6;
         ir.params[1].manifold = ManifoldKind::Euclidean;
         return ir;
       },
       "ReprojPoint factor expects 7D SE3 camera_se3_target, got dim=6 manifold=Euclidean"},
      {"7-value Euclidean block in an SE3 slot",
       [] {
         ProblemIR ir = direct_problem();
         // The dimension still matches the slot's 7, so this fails only if the manifold is
         // compared as well.
         ir.params[1].manifold = ManifoldKind::Euclidean;
         return ir;
       },
       "ReprojPoint factor expects 7D SE3 camera_se3_target, got dim=7 manifold=Euclidean"},
      {"Euclidean plane normal in the S2 slot",
       [] {
         ProblemIR ir = laser_problem();
         ir.params[6].manifold = ManifoldKind::Euclidean;
         return ir;
       },
       "LaserLineDistance factor expects 3D S2 plane_normal, got dim=3 manifold=Euclidean"},
      {"wrong distortion length",
       [] {
         ProblemIR ir = laser_problem();
         // A Euclidean block may have 8 values, but BrownConrady5 asks for 5, so the error comes
         // from the slot check.
         ir.params[1].dim = 8;
         return ir;
       },
       "LaserLineDistance factor expects 5D Euclidean distortion, got dim=8 manifold=Euclidean"},
  };
  for (const Case& c : cases) {
    const ProblemIR ir = c.build();
    const auto result = ir.validate();
    if (c.message == nullptr) {
      // GoogleTest evaluates the streamed operands only when the expectation fails, so `error()`
      // isn't read from a successful result.
      EXPECT_TRUE(result.has_value()) << c.what << ": " << result.error().to_string();
    } else {
      // ASSERT leaves the test at once, which keeps the lines below from reading an error that
      // isn't there or dereferencing a null `get_if` result. The cost is that later cases don't
      // run.
      ASSERT_FALSE(result.has_value()) << c.what;
      ASSERT_TRUE(result.error().is<lumetra_optim::error::InvalidInput>()) << c.what;
      EXPECT_EQ(result.error().get_if<lumetra_optim::error::InvalidInput>()->reason, c.message)
          << c.what;
      // `reason` holds the bare message, while `to_string` puts "invalid input: " before it.
      EXPECT_EQ(result.error().to_string(), std::string("invalid input: ") + c.message) << c.what;
    }
  }
}

}  // namespace
