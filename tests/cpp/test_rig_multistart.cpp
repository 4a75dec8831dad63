// The Scheimpflug multistart of the rig hand-eye per-camera stage, with the closed form
// and the refinement replaced by fakes that record what they are handed: the order in
// which candidates are made and refined, duplicates, the early stop, ties, the
// remembered failure, the iteration caps and the interrupt checks between candidates.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/interrupt.hpp"
#include "linear/error.hpp"
#include "optim/error.hpp"
#include "optim/problems/reproj_stats.hpp"
#include "pipeline/rig/multistart.hpp"
#include "rig_handeye_scene.hpp"

namespace {

using lumetra_core::Iso3;
using lumetra_pipeline::error::Error;
namespace rig = lumetra_pipeline::rig;
namespace problems = lumetra_optim::problems;
using LinearError = lumetra_linear::error::Error;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

lumetra_core::PlanarDataset tiny_dataset() {
  const rig_test::RigScene s = rig_test::make_rig_scene(1, 3, 0.0, 1);
  std::vector<lumetra_core::View<lumetra_core::NoMeta>> views;
  for (const auto& v : s.dataset.views) views.push_back({*v.obs.cameras[0], {}});
  return *lumetra_core::PlanarDataset::create(std::move(views));
}

problems::ScheimpflugIntrinsicsParams params(double fx, double fy, double tilt_x, double tilt_y) {
  return *problems::ScheimpflugIntrinsicsParams::create({fx, fy, 640.0, 360.0, 0.0}, {}, {tilt_x, tilt_y},
                                                        std::vector<Iso3>(3));
}

// What the closed form returns at each seed, and what the refinement makes of each
// candidate (by its tilt_x), with a record of every call.
struct Fakes {
  // Closed form: per seed index, a result (fx, fy, tilt_x, tilt_y) or a failure.
  std::vector<std::optional<std::array<double, 4>>> closed_form;
  // Refinement: error by candidate position in the refinement order; a NaN entry is a
  // non-finite result, an absent one a failure.
  std::vector<std::optional<double>> refined;
  // Candidate positions whose failure is the statistics' "nothing measurable" error.
  std::vector<std::size_t> unmeasurable;
  std::vector<std::string> calls;
  std::vector<lumetra_linear::ScheimpflugIntrinsicsInitOptions> init_options;
  std::vector<problems::ScheimpflugIntrinsicsParams> refined_from;
  std::vector<problems::ScheimpflugStagedInitOptions> staged;
  std::vector<problems::ScheimpflugIntrinsicsSolveOptions> solve;

  rig::MultistartSolvers solvers() {
    rig::MultistartSolvers s;
    s.initialise = [this](const lumetra_core::PlanarDataset&, const lumetra_linear::ScheimpflugIntrinsicsInitOptions& o)
        -> lumetra_linear::error::Result<lumetra_linear::ScheimpflugInitResult> {
      const std::size_t i = init_options.size();
      init_options.push_back(o);
      calls.push_back("init " + std::to_string(i));
      if (i >= closed_form.size() || !closed_form[i]) {
        return std::unexpected(LinearError::insufficient_data(4, static_cast<std::size_t>(i)));
      }
      const auto& r = *closed_form[i];
      lumetra_linear::ScheimpflugInitResult out;
      out.intrinsics = {r[0], r[1], 640.0, 360.0, 0.0};
      out.distortion = {-0.2, 0.05, 0.0, 0.001, 0.0, 8};
      out.sensor = {r[2], r[3]};
      out.camera_se3_target = std::vector<Iso3>(3);
      return out;
    };
    s.refine = [this](const lumetra_core::PlanarDataset&, const problems::ScheimpflugIntrinsicsParams& initial,
                      problems::ScheimpflugIntrinsicsSolveOptions options,
                      const problems::ScheimpflugStagedInitOptions& staged_options,
                      const lumetra_optim::solver::BackendSolveOptions&)
        -> lumetra_optim::error::Result<problems::ScheimpflugIntrinsicsEstimate> {
      const std::size_t i = refined_from.size();
      refined_from.push_back(initial);
      staged.push_back(staged_options);
      solve.push_back(options);
      calls.push_back("refine " + std::to_string(i));
      if (std::find(unmeasurable.begin(), unmeasurable.end(), i) != unmeasurable.end()) {
        return std::unexpected(problems::no_valid_projections());
      }
      if (i >= refined.size() || !refined[i]) {
        return std::unexpected(lumetra_optim::error::Error::invalid_input("no valid projections"));
      }
      return problems::ScheimpflugIntrinsicsEstimate{initial, {}, *refined[i]};
    };
    return s;
  }
};

rig::MultistartSettings settings(std::size_t max_iters = 50) {
  rig::MultistartSettings s;
  s.intrinsics = {3, true, false, true};
  s.solve.fix_distortion = {false, false, true, true, true};
  s.backend.max_iters = max_iters;
  return s;
}

std::vector<std::optional<std::array<double, 4>>> distinct_closed_forms() {
  std::vector<std::optional<std::array<double, 4>>> out;
  for (int i = 0; i < 9; ++i) out.push_back(std::array<double, 4>{800.0 + 10 * i, 790.0, 0.01 * (i + 1), 0.0});
  return out;
}

TEST(RigMultistart, ClosedFormsRunFirstInSeedOrderThenCandidatesInListOrder) {
  Fakes f;
  f.closed_form = distinct_closed_forms();
  f.refined.assign(10, 1.0);
  const auto bootstrap = params(780.0, 770.0, 0.0, 0.0);
  auto best = rig::refine_scheimpflug_multistart(2, tiny_dataset(), bootstrap, settings(), f.solvers());
  ASSERT_TRUE(best.has_value()) << best.error().to_string();

  ASSERT_EQ(f.init_options.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(f.calls[i], "init " + std::to_string(i));
    const auto& o = f.init_options[i];
    EXPECT_EQ(o.tilt_x_seeds, std::vector<double>{rig::kMultistartTiltSeeds[i]});
    EXPECT_EQ(o.tilt_y_seeds, std::vector<double>{0.0});
    EXPECT_EQ(o.distortion_fit.iters, 8u);
    EXPECT_TRUE(o.distortion_fit.fix_tangential);  // whatever the configuration says
    EXPECT_TRUE(o.distortion_fit.fix_k3);
    EXPECT_EQ(o.iterations, 3u);
    EXPECT_EQ(o.refine_rounds, 1u);
    EXPECT_EQ(o.refine_step, 0.02);
    EXPECT_EQ(o.max_abs_tilt, 0.3);
    EXPECT_TRUE(o.zero_skew);
  }
  EXPECT_EQ(std::vector<double>(std::begin(rig::kMultistartTiltSeeds), std::end(rig::kMultistartTiltSeeds)),
            (std::vector<double>{-0.16, -0.12, -0.08, -0.04, 0.0, 0.04, 0.08, 0.12, 0.16}));

  // The bootstrap first, then the nine in seed order, each refined at its own tilt with
  // no view held; the closed form's distortion is dropped.
  ASSERT_EQ(f.refined_from.size(), 10u);
  EXPECT_EQ(f.refined_from[0], bootstrap);
  for (std::size_t i = 1; i < 10; ++i) {
    EXPECT_EQ(f.calls[9 + i], "refine " + std::to_string(i));
    EXPECT_EQ(f.refined_from[i].intrinsics.fx, 800.0 + 10 * (i - 1));
    EXPECT_EQ(f.refined_from[i].distortion_bc5(), (lumetra_core::BrownConrady5{0, 0, 0, 0, 0, 8}));
    EXPECT_EQ(f.staged[i].tilt_x_seeds, std::vector<double>{0.01 * static_cast<double>(i)});
    EXPECT_EQ(f.staged[i].tilt_y_seeds, std::vector<double>{0.0});
    EXPECT_TRUE(f.solve[i].fix_poses.empty());
    EXPECT_EQ(f.solve[i].fix_distortion, (lumetra_core::DistortionFixMask{false, false, true, true, true}));
  }
  // Equal errors everywhere: the bootstrap, first in the list, stays the best.
  EXPECT_EQ(best->params, bootstrap);
}

TEST(RigMultistart, DuplicatesNeedAllFourWithinTheirTolerances) {
  Fakes f;
  f.closed_form = distinct_closed_forms();
  const auto bootstrap = params(800.0, 790.0, 0.0, 0.0);
  f.closed_form[0] = std::array<double, 4>{800.9, 790.9, 0.99e-4, -0.99e-4};  // duplicate of the bootstrap
  f.closed_form[1] = std::array<double, 4>{800.0, 790.0, 1e-4, 0.0};         // tilt_x exactly 1e-4 away: kept
  f.closed_form[2] = std::array<double, 4>{801.0, 790.0, 0.0, 0.0};          // fx exactly 1 px away: kept
  f.closed_form[3] = std::array<double, 4>{800.5, 790.5, 1e-4 + 0.5e-4, 0.0};  // duplicate of [1]
  f.refined.assign(10, 1.0);
  ASSERT_TRUE(rig::refine_scheimpflug_multistart(0, tiny_dataset(), bootstrap, settings(), f.solvers()).has_value());
  ASSERT_EQ(f.refined_from.size(), 8u);
  EXPECT_EQ(f.refined_from[1].sensor.tilt_x, 1e-4);
  EXPECT_EQ(f.refined_from[2].intrinsics.fx, 801.0);
  EXPECT_EQ(f.refined_from[3].intrinsics.fx, 840.0);  // closed form 4
}

TEST(RigMultistart, AGoodEnoughCandidateEndsTheSearchAfterEveryClosedForm) {
  Fakes f;
  f.closed_form = distinct_closed_forms();
  f.refined = {0.3};
  auto best = rig::refine_scheimpflug_multistart(0, tiny_dataset(), params(780, 770, 0, 0), settings(), f.solvers());
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(f.init_options.size(), 9u);
  EXPECT_EQ(f.refined_from.size(), 1u);
  EXPECT_EQ(best->mean_reproj_error, 0.3);

  // 0.45 is not below the threshold; a later, smaller error replaces the best.
  Fakes g;
  g.closed_form = distinct_closed_forms();
  g.refined = {0.45, 0.46, 0.44, 0.1};
  best = rig::refine_scheimpflug_multistart(0, tiny_dataset(), params(780, 770, 0, 0), settings(), g.solvers());
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(g.refined_from.size(), 3u);
  EXPECT_EQ(best->mean_reproj_error, 0.44);
}

TEST(RigMultistart, NonFiniteResultsAreDroppedSilently) {
  Fakes f;
  f.closed_form = distinct_closed_forms();
  f.refined = {kNaN, 0.9, std::numeric_limits<double>::infinity(), 0.7};
  f.refined.resize(10, kNaN);
  auto best = rig::refine_scheimpflug_multistart(0, tiny_dataset(), params(780, 770, 0, 0), settings(), f.solvers());
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->mean_reproj_error, 0.7);
  EXPECT_EQ(f.refined_from.size(), 10u);

  Fakes all_nan;
  all_nan.closed_form = distinct_closed_forms();
  all_nan.refined.assign(10, kNaN);
  best = rig::refine_scheimpflug_multistart(4, tiny_dataset(), params(780, 770, 0, 0), settings(), all_nan.solvers());
  ASSERT_FALSE(best.has_value());
  EXPECT_EQ(best.error(), Error::numerical("all Scheimpflug intrinsics multistart candidates failed for camera 4"));
}

TEST(RigMultistart, TheLatestFailureIsReportedWhenNothingSucceeds) {
  // Every closed form fails and the bootstrap refines to NaN: the last seed's failure.
  Fakes f;
  f.refined = {kNaN};
  auto best = rig::refine_scheimpflug_multistart(1, tiny_dataset(), params(780, 770, 0, 0), settings(), f.solvers());
  ASSERT_FALSE(best.has_value());
  EXPECT_EQ(best.error(), Error::numerical("Scheimpflug linear multistart failed for camera 1, tilt_x=0.16: "
                                           "insufficient data: need 4, got 8"));

  // The middle seed's text prints 0 for 0.0; a refinement failure after it replaces it.
  Fakes g;
  g.closed_form.assign(9, std::array<double, 4>{800, 790, 0.05, 0.0});
  g.closed_form[4].reset();
  g.closed_form[8].reset();
  g.refined = {std::nullopt, std::nullopt};
  best = rig::refine_scheimpflug_multistart(3, tiny_dataset(), params(780, 770, 0, 0), settings(), g.solvers());
  ASSERT_FALSE(best.has_value());
  EXPECT_EQ(g.refined_from.size(), 2u);  // the bootstrap and one distinct closed form
  EXPECT_EQ(best.error(), Error::numerical("Scheimpflug intrinsics optimization failed for camera 3: invalid input: "
                                           "no valid projections"));

  Fakes h;
  h.closed_form.assign(9, std::nullopt);
  h.closed_form[4] = std::array<double, 4>{800, 790, 0.05, 0.0};
  h.refined = {kNaN, std::nullopt};
  best = rig::refine_scheimpflug_multistart(3, tiny_dataset(), params(780, 770, 0, 0), settings(), h.solvers());
  EXPECT_EQ(best.error(), Error::numerical("Scheimpflug intrinsics optimization failed for camera 3: invalid input: "
                                           "no valid projections"));
  h.refined_from.clear();
  h.init_options.clear();
  h.closed_form[4].reset();
  best = rig::refine_scheimpflug_multistart(3, tiny_dataset(), params(780, 770, 0, 0), settings(), h.solvers());
  EXPECT_EQ(best.error(), Error::numerical("Scheimpflug linear multistart failed for camera 3, tilt_x=0.16: "
                                           "insufficient data: need 4, got 8"));

  // Failures do not matter once some candidate succeeds.
  Fakes k;
  k.refined = {0.8};
  EXPECT_TRUE(rig::refine_scheimpflug_multistart(3, tiny_dataset(), params(780, 770, 0, 0), settings(), k.solvers())
                  .has_value());
}

TEST(RigMultistart, CandidatesThatLeaveNothingMeasurableFailSilently) {
  // Every candidate's solve ends with nothing to measure: the aggregate message, not
  // the statistics' text.
  Fakes f;
  f.closed_form = distinct_closed_forms();
  for (std::size_t i = 0; i < 10; ++i) f.unmeasurable.push_back(i);
  auto best = rig::refine_scheimpflug_multistart(2, tiny_dataset(), params(780, 770, 0, 0), settings(), f.solvers());
  ASSERT_FALSE(best.has_value());
  EXPECT_EQ(f.refined_from.size(), 10u);
  EXPECT_EQ(best.error(), Error::numerical("all Scheimpflug intrinsics multistart candidates failed for camera 2"));

  // A real failure among them stays the pending one, whatever comes after it.
  Fakes g;
  g.closed_form = distinct_closed_forms();
  g.refined.assign(10, kNaN);
  g.refined[3].reset();
  for (std::size_t i = 4; i < 10; ++i) g.unmeasurable.push_back(i);
  best = rig::refine_scheimpflug_multistart(2, tiny_dataset(), params(780, 770, 0, 0), settings(), g.solvers());
  ASSERT_FALSE(best.has_value());
  EXPECT_EQ(best.error(), Error::numerical("Scheimpflug intrinsics optimization failed for camera 2: invalid input: "
                                           "no valid projections"));

  // And a candidate that does measure something still wins.
  Fakes h;
  h.closed_form = distinct_closed_forms();
  h.unmeasurable = {0, 1};
  h.refined.assign(10, kNaN);
  h.refined[2] = 0.8;
  best = rig::refine_scheimpflug_multistart(2, tiny_dataset(), params(780, 770, 0, 0), settings(), h.solvers());
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->mean_reproj_error, 0.8);
}

TEST(RigMultistart, MiddleSeedPrintsAsZero) {
  Fakes f;
  f.closed_form = distinct_closed_forms();
  for (std::size_t i = 5; i < 9; ++i) f.closed_form[i] = f.closed_form[0];  // duplicates of closed form 1
  f.closed_form[4].reset();
  f.refined.assign(10, kNaN);
  // The NaN results add no failure: the pending one is the seed 0.0's.
  auto best = rig::refine_scheimpflug_multistart(0, tiny_dataset(), params(780, 770, 0, 0), settings(), f.solvers());
  ASSERT_FALSE(best.has_value());
  EXPECT_EQ(best.error(), Error::numerical("Scheimpflug linear multistart failed for camera 0, tilt_x=0: "
                                           "insufficient data: need 4, got 4"));
}

TEST(RigMultistart, ARefusedClosedFormEndsTheCameraAsTheProblemsError) {
  Fakes f;
  f.closed_form = distinct_closed_forms();
  rig::MultistartSolvers s = f.solvers();
  auto initialise = s.initialise;
  s.initialise = [initialise](const lumetra_core::PlanarDataset& d, const lumetra_linear::ScheimpflugIntrinsicsInitOptions& o) {
    auto r = initialise(d, o);
    if (r) r->camera_se3_target.clear();
    return r;
  };
  auto best = rig::refine_scheimpflug_multistart(0, tiny_dataset(), params(780, 770, 0, 0), settings(), s);
  ASSERT_FALSE(best.has_value());
  EXPECT_TRUE(best.error().is<lumetra_pipeline::error::Optim>());
  EXPECT_EQ(best.error().to_string(), "insufficient data: need 1, got 0");
  EXPECT_TRUE(f.refined_from.empty());
}

TEST(RigMultistart, SeedRunCapFollowsMaxIters) {
  const auto candidate = params(800, 790, 0.03, -0.01);
  for (auto [max_iters, cap] : {std::pair<std::size_t, std::size_t>{5, 5}, {20, 20}, {500, 20}, {0, 1}}) {
    const auto staged = rig::multistart_staged_options(candidate, max_iters);
    EXPECT_EQ(staged.seed_max_iters, cap) << max_iters;
    EXPECT_EQ(staged.tilt_x_seeds, std::vector<double>{0.03});
    EXPECT_EQ(staged.tilt_y_seeds, std::vector<double>{-0.01});
    // Everything else at the defaults, but for the last run judged by cost as in the
    // plain per-camera refinement.
    problems::ScheimpflugStagedInitOptions defaults;
    defaults.final_judged_by_cost = true;
    defaults.tilt_x_seeds = staged.tilt_x_seeds;
    defaults.tilt_y_seeds = staged.tilt_y_seeds;
    defaults.seed_max_iters = cap;
    EXPECT_EQ(staged, defaults);
  }
  Fakes f;
  f.closed_form = distinct_closed_forms();
  f.refined.assign(10, 1.0);
  ASSERT_TRUE(rig::refine_scheimpflug_multistart(0, tiny_dataset(), params(780, 770, 0, 0), settings(7), f.solvers())
                  .has_value());
  for (const auto& s : f.staged) EXPECT_EQ(s.seed_max_iters, 7u);
}

int probe_calls = 0;
int probe_fires_at = 0;
bool counting_probe() { return ++probe_calls == probe_fires_at; }

TEST(RigMultistart, InterruptIsCheckedBeforeEveryClosedFormAndEveryCandidate) {
  Fakes f;
  f.closed_form = distinct_closed_forms();
  f.refined.assign(10, 1.0);
  probe_calls = 0;
  probe_fires_at = 12;  // nine closed forms, then the third candidate
  lumetra_core::InterruptScope scope(counting_probe);
  EXPECT_THROW(
      (void)rig::refine_scheimpflug_multistart(0, tiny_dataset(), params(780, 770, 0, 0), settings(), f.solvers()),
      lumetra_core::Interrupted);
  EXPECT_EQ(f.init_options.size(), 9u);
  EXPECT_EQ(f.refined_from.size(), 2u);
}

}  // namespace
