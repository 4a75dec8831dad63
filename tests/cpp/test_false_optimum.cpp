// The false-optimum test (optim/problems/misfit.hpp, pipeline/false_optimum.hpp) and
// the restart it triggers: residual fields it tells apart, the perspective that a
// homography of each view takes up, a strong-barrel lens whose refinement from the
// closed form settles at an fx 2.7 times the true one on exact pixels and comes back at
// the truth, a fisheye-like rational lens whose false optimum the views' perspective
// shows only in part, and sound data it leaves alone: noisy pixels, and corners whose
// errors neighbours share, as real corners' do.
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "linear/iterative_intrinsics.hpp"
#include "linear/radial_start.hpp"
#include "optim/problems/misfit.hpp"
#include "pipeline/camera_start.hpp"
#include "pipeline/false_optimum.hpp"
#include "pipeline/planar/intrinsics_steps.hpp"
#include "synthetic_views.hpp"

namespace {

using lumetra_core::Iso3;
using lumetra_core::PinholeCamera;
using lumetra_core::PlanarDataset;
using lumetra_optim::ir::DistortionKind;
using lumetra_optim::problems::MisfitAccumulator;
using lumetra_optim::problems::TargetResidual;
namespace problems = lumetra_optim::problems;
namespace pipeline = lumetra_pipeline;

// ---------------------------------------------------------------------------------
// The statistic on residual fields over an 11 × 8 grid

enum class Field {
  Noise,
  Smooth,
  SmoothUnderNoise,
  SmallMisfitUnderNoise,
  FaintMisfitUnderNoise,
  NoiseShuffled,
  NoiseWithZeroWeights
};

std::vector<TargetResidual> field(Field kind, std::mt19937& rng, double scale) {
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<TargetResidual> out;
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 11; ++c) {
      const Eigen::Vector2d target(0.03 * c, 0.03 * r);
      const Eigen::Vector2d noise(gauss(rng), gauss(rng));
      // A misfit that varies over the target as a wrong focal length and distortion leave.
      const Eigen::Vector2d smooth(std::sin(6.0 * target.x()) + 3.0 * target.y() * target.y(),
                                   std::cos(5.0 * target.y()) - 2.0 * target.x());
      Eigen::Vector2d residual = noise;
      double weight = 1.0;
      if (kind == Field::Smooth) residual = smooth;
      if (kind == Field::SmoothUnderNoise) residual = smooth + 0.3 * noise;
      // A misfit under noise twice its size: at 1 px a false optimum; at 0.15 px what a
      // real lens that its model fits leaves.
      if (kind == Field::SmallMisfitUnderNoise) residual = 0.4 * smooth + noise;
      // A misfit under noise more than three times its size, as a false optimum of views
      // that barely turn leaves at 1 px: a ratio near 0.97.
      if (kind == Field::FaintMisfitUnderNoise) residual = 0.3 * smooth + noise;
      // Points weighted 0 carry a smooth field the statistic must not see.
      if (kind == Field::NoiseWithZeroWeights && (r + c) % 3 == 0) {
        residual = 50.0 * smooth;
        weight = 0.0;
      }
      out.push_back({target, scale * residual, weight});
    }
  }
  if (kind == Field::NoiseShuffled) std::shuffle(out.begin(), out.end(), rng);
  return out;
}

struct FieldCase {
  Field kind;
  double scale;  // pixels
  bool shows;    // whether four such views show a false optimum
};

TEST(FalseOptimumStatistic, TellsSmoothMisfitFromNoise) {
  const FieldCase cases[] = {
      {Field::Noise, 0.3, false},
      {Field::Noise, 1e-13, false},  // exact pixels at rounding level
      {Field::NoiseShuffled, 0.5, false},
      {Field::NoiseWithZeroWeights, 0.5, false},
      {Field::Smooth, 1.0, true},
      {Field::SmoothUnderNoise, 1.0, true},
      {Field::Smooth, 1e-5, false},  // below the floor: a refinement stopped short of exact pixels
      {Field::Smooth, 0.02, false},  // a lens the model cannot quite fit, on exact pixels
      {Field::Noise, 2.0, false},
      {Field::SmallMisfitUnderNoise, 1.0, true},
      {Field::SmallMisfitUnderNoise, 0.15, false},
      {Field::FaintMisfitUnderNoise, 1.0, true},
  };
  for (const FieldCase& c : cases) {
    std::mt19937 rng(11);
    MisfitAccumulator sum;
    for (int v = 0; v < 4; ++v) sum.add_view(field(c.kind, rng, c.scale));
    const auto result = sum.result();
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(pipeline::shows_smooth_misfit(result), c.shows) << result.ratio << " " << result.rms_px;
    if (c.kind == Field::Noise || c.kind == Field::NoiseShuffled || c.kind == Field::NoiseWithZeroWeights) {
      EXPECT_NEAR(result.ratio, 1.0, 0.15);
    }
    if (c.kind == Field::Smooth) EXPECT_LT(result.ratio, 0.05);
    if (c.kind == Field::Smooth && c.scale == 0.02) {
      EXPECT_GT(result.rms_px, pipeline::kFalseOptimumFloorPx);
      EXPECT_LT(result.misfit_px, pipeline::kFalseOptimumMisfitFloorPx);
    }
  }
}

TEST(FalseOptimumStatistic, TooFewPairsTellNothing) {
  std::mt19937 rng(3);
  MisfitAccumulator sum;
  std::vector<TargetResidual> few = field(Field::Smooth, rng, 1.0);
  few.resize(6);  // one row of six points
  sum.add_view(few);
  EXPECT_LT(sum.result().pairs, pipeline::kFalseOptimumMinPairs);
  EXPECT_LT(sum.result().ratio, 0.05);
  EXPECT_FALSE(pipeline::shows_smooth_misfit(sum.result()));
}

// ---------------------------------------------------------------------------------
// The refinement every calibration runs from its closed-form start, without a restart.
problems::PlanarIntrinsicsEstimate refined_from_closed_form(const PlanarDataset& data) {
  // The calibrations' default closed form: k3 held at 0, as their refinements hold it.
  lumetra_linear::IterativeIntrinsicsOptions options;
  options.distortion_fit.fix_k3 = true;
  const auto raw = lumetra_linear::iterative_intrinsics::raw_view_homographies(data);
  auto start = pipeline::planar_camera_start(data, options, &raw);
  EXPECT_TRUE(start.has_value());
  auto initial = pipeline::camera_start_params(data, raw, *start);
  EXPECT_TRUE(initial.has_value());
  problems::PlanarIntrinsicsSolveOptions solve;
  solve.fix_distortion.k3 = true;
  lumetra_optim::solver::BackendSolveOptions backend;
  backend.max_iters = 300;
  auto estimate = problems::optimize_planar_intrinsics(data, *initial, solve, backend);
  EXPECT_TRUE(estimate.has_value());
  return std::move(*estimate);
}

double fx_of(const lumetra_core::CameraParams& camera) {
  return std::get<lumetra_core::FxFyCxCySkew>(camera.intrinsics).fx;
}

// ---------------------------------------------------------------------------------
// The perspective misfit of views of the examples' camera

// A smooth field over the target of root-mean-square `amplitude` per coordinate, drawn
// from `rng`: twelve waves of random direction and phase, their wavelengths about the
// size of the target. Neighbouring corners share nearly all of it, as they share part
// of a real detector's error (blur, lighting, a board that is not quite flat).
struct SmoothField {
  std::vector<Eigen::Vector2d> wave, amplitude;
  std::vector<double> phase;

  SmoothField(std::mt19937& rng, double size, double rms) {
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> turn(0.0, 2.0 * M_PI);
    for (int i = 0; i < 12; ++i) {
      wave.push_back(Eigen::Vector2d(gauss(rng), gauss(rng)) * 2.0 * M_PI / size);
      amplitude.push_back(Eigen::Vector2d(gauss(rng), gauss(rng)) * rms * std::sqrt(2.0 / 12.0));
      phase.push_back(turn(rng));
    }
  }
  Eigen::Vector2d at(const Eigen::Vector3d& target) const {
    Eigen::Vector2d out = Eigen::Vector2d::Zero();
    for (std::size_t i = 0; i < wave.size(); ++i) out += amplitude[i] * std::cos(wave[i].dot(target.head<2>()) + phase[i]);
    return out;
  }
};

enum class CornerError { Noise, Perspective, SharedByNeighbours };

// Thirteen views of the examples' camera whose pixels carry, by `kind`:
//   Noise: 0.3 px;
//   Perspective: 0.3 px and a perspective the camera cannot give them (each view's
//     normalised image through a homography a little off the identity, about a pixel
//     at the corners of the target);
//   SharedByNeighbours: errors as real corners carry them. On the real corners of a
//     stereo pair (13 views of 54 corners a camera) neighbours share a misfit of
//     0.21–0.23 px under 0.41–0.46 px root mean square, a smoothness ratio of
//     0.67–0.69: most views carry a faint smooth field of a tenth of a pixel, and one
//     view corners off by pixels along its edge (the same image in both cameras),
//     fading across the board. So here: 0.15 px of noise, in every view a field of
//     0.1 px whose waves are half the board long, and view 1's first column of corners
//     4 px off, fading over a square. They read a ratio of 0.64, a misfit of 0.2 px.
lumetra_test::SyntheticPlanar views_with(CornerError kind, unsigned seed) {
  lumetra_test::SyntheticPlanar out = lumetra_test::make_planar(lumetra_test::reference_camera(), 13, 0.0, seed);
  std::mt19937 rng(seed + 100);
  std::normal_distribution<double> gauss(0.0, 1.0);
  const double noise = kind == CornerError::SharedByNeighbours ? 0.15 : 0.3;
  for (std::size_t v = 0; v < out.dataset.views.size(); ++v) {
    auto& obs = out.dataset.views[v].obs;
    const SmoothField field(rng, 0.12, 0.1);
    Eigen::Matrix3d h = Eigen::Matrix3d::Identity();
    h(2, 0) = 0.02 * gauss(rng);
    h(2, 1) = 0.02 * gauss(rng);
    for (std::size_t k = 0; k < obs.points_3d.size(); ++k) {
      Eigen::Vector2d& pixel = obs.points_2d[k];
      const Eigen::Vector3d& target = obs.points_3d[k];
      if (kind == CornerError::Perspective) {
        const Eigen::Vector3d p = out.camera_se3_target[v] * target;
        pixel = *out.camera.project_point_c(h * Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1.0));
      }
      if (kind == CornerError::SharedByNeighbours) {
        pixel += field.at(target);
        if (v == 1) pixel += 4.0 * std::exp(-target.x() / 0.03) * Eigen::Vector2d(-0.4, 1.0);
      }
      pixel += noise * Eigen::Vector2d(gauss(rng), gauss(rng));
    }
  }
  return out;
}

TEST(PerspectiveMisfit, HomographiesTakeUpAWrongPerspectiveAndNothingElse) {
  struct Case {
    CornerError kind;
    bool shows;
  };
  for (const Case c : {Case{CornerError::Noise, false}, Case{CornerError::Perspective, true},
                       Case{CornerError::SharedByNeighbours, false}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const lumetra_test::SyntheticPlanar synthetic = views_with(c.kind, 4);
    const problems::PlanarIntrinsicsEstimate settled = refined_from_closed_form(synthetic.dataset);
    const auto perspective = pipeline::perspective_misfit(synthetic.dataset.views, settled.params.camera,
                                                          settled.params.camera_se3_target);
    ASSERT_TRUE(perspective.has_value());
    EXPECT_EQ(perspective->views, 12u);  // the view that gains most left out
    EXPECT_EQ(pipeline::shows_perspective_misfit(*perspective), c.shows)
        << perspective->significance() << " " << perspective->excess_px();
    // Noise leaves the homographies two rows a view: about its own gain.
    if (c.kind == CornerError::Noise) EXPECT_NEAR(perspective->significance(), 1.0, 0.5);
    if (c.kind == CornerError::Perspective) EXPECT_GT(perspective->excess_px(), 0.2);
    if (c.kind == CornerError::SharedByNeighbours) EXPECT_LT(perspective->excess_px(), 0.06);
  }
}

// A homography of the view's image takes up the whole misfit of pixels moved by one,
// in one step; a view whose points do not fix its eight directions tells nothing.
TEST(PerspectiveMisfit, OneStepTakesUpAHomographyWhole) {
  lumetra_test::SyntheticPlanar synthetic = lumetra_test::make_planar(lumetra_test::reference_camera(), 1, 0.0, 6);
  auto& obs = synthetic.dataset.views[0].obs;
  Eigen::Matrix3d h = Eigen::Matrix3d::Identity();
  h(0, 1) = 1e-4;
  h(2, 0) = 2e-4;
  for (std::size_t k = 0; k < obs.points_3d.size(); ++k) {
    const Eigen::Vector3d p = synthetic.camera_se3_target[0] * obs.points_3d[k];
    obs.points_2d[k] = *synthetic.camera.project_point_c(h * Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1.0));
  }
  const auto& camera = synthetic.camera;
  const auto view =
      problems::view_perspective_through(obs, camera.dist, camera.sensor, camera.k, synthetic.camera_se3_target[0]);
  ASSERT_TRUE(view.has_value());
  EXPECT_GT(view->cost, 1e-3);
  EXPECT_NEAR(view->gain / view->cost, 1.0, 1e-3);
  EXPECT_EQ(view->rows, 2 * obs.points_3d.size());

  lumetra_core::CorrespondenceView few = obs;
  few.points_3d.resize(4);
  few.points_2d.resize(4);
  EXPECT_FALSE(
      problems::view_perspective_through(few, camera.dist, camera.sensor, camera.k, synthetic.camera_se3_target[0])
          .has_value());
}

// Corners whose errors neighbours share, as a real camera's do, show a smooth misfit
// to the first test and none to the second: the calibration is left as it is. A
// shortcut of the starts that asks whether they fit their pixels to their noise hears
// no: a smooth misfit that the perspective does not show is what a false optimum of a
// fisheye-like lens leaves too, and only the search tells the two apart.
TEST(FalseOptimum, CornersThatShareTheirErrorsStartNothing) {
  const lumetra_test::SyntheticPlanar synthetic = views_with(CornerError::SharedByNeighbours, 4);
  const PlanarDataset& data = synthetic.dataset;
  problems::PlanarIntrinsicsEstimate settled = refined_from_closed_form(data);
  EXPECT_NEAR(fx_of(settled.params.camera), 800.0, 8.0);
  const auto smoothness =
      pipeline::residual_smoothness(data.views, settled.params.camera, settled.params.camera_se3_target);
  ASSERT_TRUE(smoothness.has_value());
  EXPECT_TRUE(pipeline::shows_smooth_misfit(*smoothness)) << smoothness->ratio << " " << smoothness->misfit_px;
  EXPECT_FALSE(pipeline::settled_in_false_optimum(data, settled.params));
  EXPECT_FALSE(pipeline::fits_to_noise(data, settled.params));
  problems::PlanarIntrinsicsSolveOptions solve;
  solve.fix_distortion.k3 = true;
  const problems::PlanarIntrinsicsEstimate kept = settled;
  EXPECT_FALSE(pipeline::refine_past_false_optimum(data, settled, DistortionKind::BrownConrady5, solve));
  EXPECT_EQ(settled.params, kept.params);
}

// ---------------------------------------------------------------------------------
// A strong-barrel lens: fx 600 on 1280 × 960, k1 −0.3, k2 0.1, eight views of an
// 11 × 8 board of 30 mm 0.4–0.9 m away, turned up to 15° from facing the camera

PinholeCamera barrel_lens() {
  PinholeCamera cam;
  cam.k = {600.0, 600.0, 642.5019093320933, 487.9442760193915, 0.0};
  cam.dist.k1 = -0.3;
  cam.dist.k2 = 0.1;
  return cam;
}

std::vector<Iso3> barrel_poses() {
  struct Pose {
    double w, x, y, z, tx, ty, tz;
  };
  const Pose poses[] = {
      {0.99878149504719793, 0.0013020625528172435, 0.046395964980446729, -0.016770337442217242, -0.4157970732209198,
       -0.32354549828537271, 0.56531488959953125},
      {0.99279028813790715, -0.11676654047967375, 0.025944470388651754, 0.0077397196145805548, 0.41326480615146066,
       0.018998541722980627, 0.66540337595024646},
      {0.99082266586414958, -0.089132027445935236, -0.018262024526302802, 0.099962117591803026, -0.26777654252091376,
       -0.53531271094426325, 0.51647728568366746},
      {0.99853808349220863, -0.052901568241356813, -0.0098445754736471713, 0.0051190064519991774,
       0.093044315681281131, 0.20158545582626569, 0.83181098041807711},
      {0.98961390668754123, 0.12166178558047223, 0.026013039316552976, -0.072014216690242355, -0.82411730045049936,
       -0.21531759328677863, 0.68455308058210251},
      {0.96314328360184998, -0.0020436403754175428, 0.10737463434540016, 0.24662020737533641, 0.074497205385370302,
       -0.019170734657477984, 0.72102458320059326},
      {0.99594075577465047, 0.01167061814936279, -0.073322179251833972, -0.050888757980438994, 0.28752683990600658,
       -0.29934822105851777, 0.42339840499102205},
      {0.97870711668651889, 0.036299206514419834, -0.065379913123258027, -0.1911549484412568, 0.60079615779187223,
       0.48047527045492922, 0.79533741945330905},
  };
  std::vector<Iso3> out;
  for (const Pose& p : poses) {
    out.push_back(Iso3::from_eigen(Eigen::Quaterniond(p.w, p.x, p.y, p.z).normalized(), {p.tx, p.ty, p.tz}));
  }
  return out;
}

PlanarDataset barrel_views(double noise_px, unsigned seed) {
  const PinholeCamera cam = barrel_lens();
  const auto target = lumetra_test::grid_points({11, 8, 0.03});
  std::mt19937 rng(seed);
  PlanarDataset out;
  for (const Iso3& pose : barrel_poses()) out.views.push_back({lumetra_test::observe(cam, pose, target, noise_px, rng), {}});
  return out;
}

TEST(FalseOptimum, ExactPixelsOfAStrongBarrelComeBackAtTheTruth) {
  const PlanarDataset data = barrel_views(0.0, 1);
  // The closed form leads the refinement into a false optimum: a focal length far off,
  // a misfit of a pixel or so, smooth over the target.
  problems::PlanarIntrinsicsEstimate settled = refined_from_closed_form(data);
  ASSERT_GT(std::abs(fx_of(settled.params.camera) / 600.0 - 1.0), 0.5);
  ASSERT_FALSE(settled.report.capped) << settled.report.num_iters;
  EXPECT_GT(settled.mean_reproj_error, 0.1);
  EXPECT_TRUE(pipeline::settled_in_false_optimum(data, settled.params));

  problems::PlanarIntrinsicsSolveOptions solve;
  solve.fix_distortion.k3 = true;
  lumetra_optim::solver::BackendSolveOptions backend;
  backend.max_iters = 300;
  ASSERT_TRUE(pipeline::refine_past_false_optimum(data, settled, DistortionKind::BrownConrady5, solve));
  EXPECT_NEAR(fx_of(settled.params.camera), 600.0, 600.0 * 1e-4);
  EXPECT_LT(settled.mean_reproj_error, 1e-6);

  // The planar calibration as a whole.
  pipeline::planar::PlanarSession session;
  ASSERT_TRUE(session.set_input(data).has_value());
  ASSERT_TRUE(pipeline::planar::run_calibration(session).has_value());
  EXPECT_NEAR(fx_of(session.output()->params.camera), 600.0, 600.0 * 1e-4);
}

// The refinement of `data` from the true camera and poses of the barrel lens.
problems::PlanarIntrinsicsEstimate refined_from_truth(const PlanarDataset& data) {
  auto initial = problems::PlanarIntrinsicsParams::from_pinhole(barrel_lens(), barrel_poses());
  EXPECT_TRUE(initial.has_value());
  problems::PlanarIntrinsicsSolveOptions solve;
  solve.fix_distortion.k3 = true;
  auto estimate = problems::optimize_planar_intrinsics(data, *initial, solve, {});
  EXPECT_TRUE(estimate.has_value());
  return std::move(*estimate);
}

TEST(FalseOptimum, NoisySoundDataAreLeftAlone) {
  // The barrel lens's views at 0.3 and 1 px refined from the truth, and the examples'
  // camera at 0.3 and 1 px from its closed form: the test does not fire, and no
  // restart is offered.
  std::vector<std::pair<PlanarDataset, problems::PlanarIntrinsicsEstimate>> cases;
  for (const double noise : {0.3, 1.0}) {
    PlanarDataset barrel = barrel_views(noise, 5);
    problems::PlanarIntrinsicsEstimate at_truth = refined_from_truth(barrel);
    cases.emplace_back(std::move(barrel), std::move(at_truth));
    PlanarDataset examples = lumetra_test::make_planar(lumetra_test::reference_camera(), 12, noise, 9).dataset;
    problems::PlanarIntrinsicsEstimate settled = refined_from_closed_form(examples);
    cases.emplace_back(std::move(examples), std::move(settled));
  }
  for (const auto& [data, settled] : cases) {
    EXPECT_FALSE(pipeline::settled_in_false_optimum(data, settled.params));
    const auto stat = pipeline::residual_smoothness(data.views, settled.params.camera, settled.params.camera_se3_target);
    ASSERT_TRUE(stat.has_value());
    EXPECT_GT(stat->ratio, 0.9);
    problems::PlanarIntrinsicsEstimate kept = settled;
    EXPECT_FALSE(pipeline::refine_past_false_optimum(data, kept, DistortionKind::BrownConrady5, {}));
    EXPECT_EQ(kept.params, settled.params);
  }
}

// A camera without distortion, or whose k1 the refinement holds, leaves no bend to take
// out of the pixels: its smooth misfit starts nothing, however it looks.
TEST(FalseOptimum, NoBendToTakeOutStartsNothing) {
  const PlanarDataset data = barrel_views(0.0, 1);
  const problems::PlanarIntrinsicsEstimate settled = refined_from_closed_form(data);
  ASSERT_TRUE(pipeline::settled_in_false_optimum(data, settled.params));

  // The barrel lens fitted without distortion.
  problems::PlanarIntrinsicsParams pinhole = settled.params;
  pinhole.camera.distortion = pipeline::distortion_from_brown_conrady(DistortionKind::None, {});
  auto straight = problems::optimize_planar_intrinsics(data, pinhole, {}, pipeline::start_refinement_options());
  ASSERT_TRUE(straight.has_value());
  ASSERT_TRUE(pipeline::settled_in_false_optimum(data, straight->params));
  EXPECT_FALSE(pipeline::refinement_past_false_optimum(data, straight->params, DistortionKind::None, {}).has_value());

  problems::PlanarIntrinsicsSolveOptions k1_held;
  k1_held.fix_distortion.k1 = true;
  k1_held.fix_distortion.k3 = true;
  EXPECT_FALSE(
      pipeline::refinement_past_false_optimum(data, settled.params, DistortionKind::BrownConrady5, k1_held).has_value());
}

// The refinement past a false optimum ran on the calibration's own problem under
// stricter stop rules: the planar calibration returns it as it is, and refines nothing
// again from it.
TEST(FalseOptimum, ThePlanarCalibrationReturnsTheRefinementPastTheFalseOptimum) {
  const PlanarDataset data = barrel_views(0.0, 1);
  pipeline::planar::PlanarSession first;
  ASSERT_TRUE(first.set_input(data).has_value());
  ASSERT_TRUE(pipeline::planar::step_init_with_seed(first, {}).has_value());
  ASSERT_TRUE(pipeline::planar::step_optimize(first).has_value());
  problems::PlanarIntrinsicsSolveOptions solve;
  solve.fix_distortion = first.config().fix_camera.distortion;
  const auto past =
      pipeline::refinement_past_false_optimum(data, first.output()->params, DistortionKind::BrownConrady5, solve);
  ASSERT_TRUE(past.has_value());

  pipeline::planar::PlanarSession session;
  ASSERT_TRUE(session.set_input(data).has_value());
  ASSERT_TRUE(pipeline::planar::run_calibration(session).has_value());
  EXPECT_EQ(session.output()->params, past->params);
  EXPECT_EQ(session.output()->report, past->report);
  EXPECT_NEAR(fx_of(session.output()->params.camera), 600.0, 600.0 * 1e-6);
}

// A start under the lens's own bend, from the closed form's view of it alone, leads
// the refinement to the truth.
TEST(RadialStart, UndoesTheBendBeforeTheFocalLength) {
  const PlanarDataset data = barrel_views(0.0, 1);
  auto start = lumetra_linear::start_under_bend(data, -0.6, 0.36);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->homographies.size(), data.views.size());
  EXPECT_LT(start->distortion.k1, 0.0);
  EXPECT_DOUBLE_EQ(start->intrinsics.skew, 0.0);
  PlanarDataset too_few = data;
  too_few.views.resize(2);
  EXPECT_FALSE(lumetra_linear::start_under_bend(too_few, -0.6, 0.36).has_value());
}

}  // namespace

// ---------------------------------------------------------------------------------
// A fisheye-like lens in the rational model: fx 500 on 1280 × 960, k1 0.52, k2 0.03,
// k4 0.85, k5 0.12, k6 0.0015; eight views of the 11 × 8 board turned up to 12° from
// facing the camera, anywhere in the field the lens images

lumetra_core::CameraParams fisheye_lens(double fx) {
  lumetra_core::CameraParams out;
  out.intrinsics = lumetra_core::FxFyCxCySkew{fx, fx, 634.7159760962506, 478.5821399733162, 0.0};
  out.distortion = lumetra_core::Rational8{.k1 = 0.52, .k2 = 0.03, .k3 = 0.0, .k4 = 0.85, .k5 = 0.12, .k6 = 0.0015,
                                          .p1 = 0.0, .p2 = 0.0, .iters = 8};
  return out;
}

std::vector<Iso3> fisheye_poses() {
  struct Pose {
    double w, x, y, z, tx, ty, tz;
  };
  const Pose poses[] = {
      {0.8507687547958355, -0.0090963423164956, -0.09917289342329864, -0.5160179450655333, -0.27618875593251546,
       0.16625823688335367, 0.4189484805223233},
      {0.9937327368333218, 0.05175130609724127, 0.07426009521441047, -0.06559335577428975, 0.09642789157222764,
       0.32679934198120747, 0.797016866075321},
      {0.2912430892650955, -0.0727694910326763, -0.00961663755566292, -0.9538289073058606, -0.10677926924907125,
       -0.6175392995821946, 0.8635262189042149},
      {0.543625238169398, 0.0320631618998752, 0.006251638130734263, -0.8386921193709465, -0.0651938287581417,
       -0.06628101984722318, 0.6015396754989679},
      {0.0520677411454528, 0.08506973960779822, 0.01064175504078968, 0.9949567039749636, 0.9550961733622426,
       0.819880775422798, 0.45924182111952266},
      {0.1436264256192377, 0.051394923609601184, -0.03705211676608107, 0.9876017174621344, 1.7500113053713986,
       0.856104817421169, 0.5198712641855028},
      {0.5189736937433438, 0.0326311233010232, -0.00830159522811492, -0.8541268047024235, -0.9465745797577626,
       0.44004301475772234, 0.6195275961765299},
      {0.6006987127748613, -0.08297138473279665, 0.03782116231020321, 0.794258374502688, 2.3804135869700094,
       -0.26873257887528185, 0.9301744749591222},
  };
  std::vector<Iso3> out;
  for (const Pose& p : poses) {
    out.push_back(Iso3::from_eigen(Eigen::Quaterniond(p.w, p.x, p.y, p.z).normalized(), {p.tx, p.ty, p.tz}));
  }
  return out;
}

PlanarDataset fisheye_views(double noise_px, unsigned seed) {
  const auto camera = fisheye_lens(500.0).build();
  EXPECT_TRUE(camera.has_value());
  const auto target = lumetra_test::grid_points({11, 8, 0.03});
  std::mt19937 rng(seed);
  PlanarDataset out;
  for (const Iso3& pose : fisheye_poses()) out.views.push_back({lumetra_test::observe(*camera, pose, target, noise_px, rng), {}});
  return out;
}

// With the focal length held 26 % short and the rest refined to fit the pixels at
// 0.1 px, the camera misses them smoothly by about a tenth of a pixel, and the extra
// terms of the rational model take up most of what the wrong focal length does to each
// view's perspective: the homographies take up less than a tenth of the residuals (a
// strong barrel's false optimum leaves them half or more). That is still a false
// optimum to the second test, and the search past it comes back at the pixels'
// optimum, by the truth.
TEST(FalseOptimum, ARationalLensHeldShortShowsItsPerspective) {
  const PlanarDataset data = fisheye_views(0.1, 3);
  auto initial = problems::PlanarIntrinsicsParams::create(fisheye_lens(0.74 * 500.0), fisheye_poses());
  ASSERT_TRUE(initial.has_value());
  problems::PlanarIntrinsicsSolveOptions solve;
  solve.fix_distortion.k3 = true;
  problems::PlanarIntrinsicsSolveOptions fx_held = solve;
  fx_held.fix_intrinsics.fx = true;
  auto settled = problems::optimize_planar_intrinsics(data, *initial, fx_held, pipeline::start_refinement_options());
  ASSERT_TRUE(settled.has_value());

  const auto smoothness =
      pipeline::residual_smoothness(data.views, settled->params.camera, settled->params.camera_se3_target);
  ASSERT_TRUE(smoothness.has_value());
  EXPECT_TRUE(pipeline::shows_smooth_misfit(*smoothness)) << smoothness->ratio << " " << smoothness->misfit_px;
  EXPECT_FALSE(pipeline::smooth_misfit_under_noise(*smoothness));
  const auto perspective =
      pipeline::perspective_misfit(data.views, settled->params.camera, settled->params.camera_se3_target);
  ASSERT_TRUE(perspective.has_value());
  EXPECT_LT(perspective->excess_px(), pipeline::kPerspectiveMisfitPx);
  EXPECT_LT(perspective->excess_share(), 0.1);
  EXPECT_TRUE(pipeline::settled_in_false_optimum(data, settled->params));
  EXPECT_FALSE(pipeline::fits_to_noise(data, settled->params));

  const auto past = pipeline::refinement_past_false_optimum(data, settled->params, DistortionKind::Rational8, solve);
  ASSERT_TRUE(past.has_value());
  EXPECT_LT(past->report.final_cost, 0.9 * settled->report.final_cost);
  EXPECT_NEAR(fx_of(past->params.camera), 500.0, 500.0 * 0.01);
}
