#include "linear/handeye.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <Eigen/Eigenvalues>

#include "core/fault.hpp"
#include "core/interrupt.hpp"
#include "core/linalg.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "linear/handeye_pairs.hpp"
#include "linear/handeye_scale.hpp"
#include "linear/handeye_stations.hpp"
#include "linear/math.hpp"

namespace lumetra_linear::handeye {

namespace {

using lumetra_core::numfmt::Num;
using lumetra_linear::error::Error;
using pairs::misfit_angle;
using pairs::pair_misfit;
using pairs::pair_rows;
using pairs::PairQuats;
using pairs::upper_median;

constexpr const char* kLogTarget = "lumetra_linear::handeye";
// Regularisation of the translation least squares: small enough not to bias a
// well-posed system, large enough to keep a rank-deficient one solvable.
constexpr double kTranslationRidge = 1e-12;
// The agreement test (see `motions_disagree`). Only pairs that turn by at least
// kAgreementPairAngle take part: a pair's residual under a wrong pose convention grows
// with its turn, while the residual of pose noise does not. Valid stations with robot
// noise up to 0.5° / 2 mm and 0.5 px keep the median residual below 2°, also when one or
// two in eight or more are recorded 20°–90° off; inverted robot poses or the wrong
// mounting mode give 7° and more from six stations on (10° and more from fifteen).
constexpr double kAgreementPairAngle = 10.0 * std::numbers::pi / 180.0;
constexpr double kAgreementResidual = 5.0 * std::numbers::pi / 180.0;
// Fewer pairs say nothing: two stations always agree with some transform.
constexpr std::size_t kAgreementMinPairs = 3;
// Refits of the rotation on the better half of the pairs, so that a few wrong stations
// cannot drag the fit away from the majority.
constexpr int kAgreementRefits = 2;
// When most strongly turning pairs miss (the agreement test fires), stations are
// blamed only against a reference that agrees within this: at six or seven stations
// robot poses given the wrong way round reached 0.63° on the cells measured.
constexpr double kTightAgreement = 0.5 * std::numbers::pi / 180.0;

Eigen::Vector3d rotate(const Eigen::Vector4d& q, const Eigen::Vector3d& p) {
  const auto r = lumetra_core::quat::rotate<double>({q[0], q[1], q[2], q[3]}, {p[0], p[1], p[2]});
  return Eigen::Vector3d(r[0], r[1], r[2]);
}

// Relative motion a_i⁻¹·a_j from the stored quaternions (not renormalised; the
// projection onto SO(3) absorbs a norm that is not exactly one).
Result<std::pair<Eigen::Matrix3d, Eigen::Vector3d>> relative_motion(const Iso3& pose_i,
                                                                    const Iso3& pose_j) {
  const Eigen::Vector4d qi_conj = lumetra_core::quat_conj(pose_i.rotation);
  const Eigen::Vector4d q = lumetra_core::quat_mul(qi_conj, pose_j.rotation);
  auto rot = lumetra_linear::math::project_to_so3(lumetra_core::quat_to_matrix(q));
  if (!rot) return std::unexpected(rot.error());
  const Eigen::Vector3d tra = rotate(qi_conj, pose_j.translation) - rotate(qi_conj, pose_i.translation);
  return std::pair{*rot, tra};
}

// A motion within 10° of a half turn has a scalar part below sin(5°): pose noise of a
// few tenths of a degree can flip its sign (at 179.9° the scalar part is 0.0009), so the
// scalar sign no longer pairs q_A with the right one of ±q_B.
constexpr double kHalfTurnScalar = 0.0872;

struct RotationSolve {
  Eigen::Vector4d q_xyzw;  // unit
  bool determined;         // the second free direction stays well above the noise
};

// The null vector of the stacked rows of all pairs; empty when the decomposition fails.
std::optional<RotationSolve> solve_rotation(std::span<const PairQuats> quats) {
  const auto m = static_cast<Eigen::Index>(quats.size());
  Eigen::MatrixXd stacked(4 * m, 4);
  for (Eigen::Index k = 0; k < m; ++k) stacked.middleRows<4>(4 * k) = pair_rows(quats[static_cast<std::size_t>(k)]);
  const auto null = lumetra_core::linalg::null_space(stacked);
  if (!null) return std::nullopt;
  const std::vector<double>& sv = null->singular_values;  // descending
  const Eigen::Vector4d q_wxyz = null->vector.head<4>().normalized();
  return RotationSolve{Eigen::Vector4d(q_wxyz[1], q_wxyz[2], q_wxyz[3], q_wxyz[0]),
                       pairs::above_noise(sv[2], sv[3])};
}

// The sign of q_B for every pair. For the true X, q_B = conj(q_X)⊗q_A⊗q_X has the same
// scalar part as q_A, which decides the sign of most pairs. A pair near a half turn has
// a scalar part at the noise level; its q_B is matched instead to the q_B that an
// estimate of X from the other pairs predicts (a dot product near ±1, robust to errors
// of the estimate up to tens of degrees). When the other pairs do not determine X the
// scalar-part rule stays.
std::vector<PairQuats> align_pair_signs(std::span<const MotionPair> pairs) {
  std::vector<PairQuats> quats;
  std::vector<PairQuats> regular;
  std::vector<std::size_t> half_turns;
  for (const MotionPair& pair : pairs) {
    PairQuats q{lumetra_core::matrix_to_quat(pair.rot_a), lumetra_core::matrix_to_quat(pair.rot_b)};
    if (q.a[3] * q.b[3] < 0.0) q.b = -q.b;
    const bool half_turn = std::abs(q.a[3]) < kHalfTurnScalar || std::abs(q.b[3]) < kHalfTurnScalar;
    if (half_turn) {
      half_turns.push_back(quats.size());
    } else {
      regular.push_back(q);
    }
    quats.push_back(q);
  }
  if (half_turns.empty() || regular.empty()) return quats;
  const std::optional<RotationSolve> estimate = solve_rotation(regular);
  if (!estimate || !estimate->determined) return quats;
  using lumetra_core::quat_conj;
  using lumetra_core::quat_mul;
  const Eigen::Vector4d& x = estimate->q_xyzw;
  for (std::size_t k : half_turns) {
    PairQuats& q = quats[k];
    const Eigen::Vector4d predicted_b = quat_mul(quat_mul(quat_conj(x), q.a), x);
    if (q.b.dot(predicted_b) < 0.0) q.b = -q.b;
  }
  return quats;
}

// The angle of the median misfit under `x` of the pairs that turn by
// kAgreementPairAngle or more; empty when fewer than kAgreementMinPairs do.
std::optional<double> median_residual(std::span<const MotionPair> pairs, std::span<const PairQuats> quats,
                                      const Eigen::Vector4d& x) {
  std::vector<double> misfits;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    if (pairs[k].turn >= kAgreementPairAngle) misfits.push_back(pair_misfit(quats[k], x));
  }
  if (misfits.size() < kAgreementMinPairs) return std::nullopt;
  return misfit_angle(upper_median(misfits));
}

// Whether the two pose lists move in ways that no hand-eye rotation relates. For any X
// the rotation angles of A_ij and B_ij agree when the lists are consistent, but they
// agree just as well when one list is inverted (a_i·a_j⁻¹ is conjugate to a_j⁻¹·a_i)
// or the mounting mode is swapped, so angles cannot tell. The axes can: under a wrong
// convention the motion axes of the pairs are not one rotation of each other, so no X
// fits most pairs. The test takes the least-squares rotation, refits it on the better
// half of the pairs (kept only when it lowers the median), and reports disagreement
// when at least half of the pairs that turn enough miss the best of these rotations by
// more than kAgreementResidual. Motions about one axis fit with small residuals (they
// leave a direction of X free, which the spectrum test reports), and a few stations
// with gross errors leave the majority fitting.
bool motions_disagree(std::span<const MotionPair> pairs, std::span<const PairQuats> quats,
                      const Eigen::Vector4d& fit_xyzw) {
  Eigen::Vector4d x = fit_xyzw;
  const std::optional<double> first = median_residual(pairs, quats, x);
  if (!first) return false;
  double best = *first;
  for (int refit = 0; refit < kAgreementRefits && best > kAgreementResidual; ++refit) {
    std::vector<std::pair<double, std::size_t>> ranked;
    ranked.reserve(pairs.size());
    for (std::size_t k = 0; k < pairs.size(); ++k) ranked.emplace_back(pair_misfit(quats[k], x), k);
    const std::size_t keep = (ranked.size() + 1) / 2;
    if (keep < 2) break;
    std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep - 1), ranked.end());
    std::vector<PairQuats> better;
    better.reserve(keep);
    for (std::size_t r = 0; r < keep; ++r) better.push_back(quats[ranked[r].second]);
    const std::optional<RotationSolve> refitted = solve_rotation(better);
    if (!refitted) break;
    const double median = *median_residual(pairs, quats, refitted->q_xyzw);
    if (!(median < best)) break;
    best = median;
    x = refitted->q_xyzw;
  }
  return best > kAgreementResidual;
}

// A station whose view fixes its turn more than this many times less well than the
// stations' median (its own noise with the camera's error it inherits: a few corners in
// a corner of the image, a far or blurred view) is noisy. Its pairs miss by that noise
// and lift the smallest singular value of the stacked rotation system as too little
// motion would: the spectrum test reads the quiet stations alone where it fails on all.
constexpr double kNoisyStation = 2.0;

// The pairs of the stations that are not noisy (kNoisyStation); all of them where no
// station's noise is given or none stands out.
std::vector<MotionPair> pairs_of_quiet_stations(std::span<const MotionPair> pairs,
                                                std::span<const StationNoise> b_noise) {
  std::vector<double> levels(b_noise.size(), 0.0);
  std::vector<double> known;
  for (std::size_t k = 0; k < b_noise.size(); ++k) {
    if (!b_noise[k]) continue;
    Eigen::Matrix3d turn = b_noise[k]->covariance.topLeftCorner<3, 3>();
    const auto& shared = b_noise[k]->shared;
    if (shared.cols() > 0) turn += shared.topRows<3>() * shared.topRows<3>().transpose();
    levels[k] = std::sqrt(std::max(0.0, Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(turn).eigenvalues()[2]));
    known.push_back(levels[k]);
  }
  if (known.empty()) return {pairs.begin(), pairs.end()};
  const double limit = kNoisyStation * upper_median(known);
  std::vector<MotionPair> out;
  for (const MotionPair& pair : pairs) {
    const auto quiet = [&](std::size_t k) { return k >= levels.size() || !(levels[k] > limit); };
    if (quiet(pair.i) && quiet(pair.j)) out.push_back(pair);
  }
  return out;
}

// The scale of the robot's translations (handeye_scale.hpp), when the noise does not
// explain it.
std::optional<TranslationScale> unexplained_scale(std::span<const Iso3> a, std::span<const Iso3> b,
                                                  const Eigen::Matrix3d& rot_x, std::span<const StationNoise> b_noise) {
  const std::optional<TranslationScale> scale = fit_translation_scale(a, b, rot_x, b_noise);
  if (scale) {
    lumetra_core::log::debug(kLogTarget, "robot translations {:.6} times the observed motions (deviation {:.6})",
                             Num{scale->factor}, Num{scale->deviation});
  }
  if (!scale || scale->explained()) return std::nullopt;
  return scale;
}

// The poses with their translations times `factor`.
std::vector<Iso3> rescaled(std::span<const Iso3> poses, double factor) {
  std::vector<Iso3> out(poses.begin(), poses.end());
  for (Iso3& pose : out) pose.translation *= factor;
  return out;
}

}  // namespace

Eigen::Vector3d log_so3(const Eigen::Matrix3d& r) {
  const Eigen::Vector4d q = lumetra_core::matrix_to_quat(r);  // (x, y, z, w)
  const Eigen::Vector3d v = q.head<3>();
  const double w = q[3];
  const double vnorm = v.norm();
  // atan2 on |w| folds q and −q onto the same angle in [0, π].
  const double angle = 2.0 * std::atan2(vnorm, std::abs(w));
  if (angle < 1e-12) return Eigen::Vector3d::Zero();
  const Eigen::Vector3d axis = v / vnorm;
  return w >= 0.0 ? Eigen::Vector3d(angle * axis) : Eigen::Vector3d(angle * -axis);
}

Result<std::vector<MotionPair>> build_all_pairs_impl(std::span<const Iso3> a,
                                                     std::span<const Iso3> b,
                                                     double min_angle_deg) {
  if (a.size() != b.size()) {
    return std::unexpected(Error::invalid_input(fmt::format(
        "inconsistent hand-eye input sizes: base {} vs other {}", a.size(), b.size())));
  }
  const std::size_t n = a.size();
  if (n < 2) return std::unexpected(Error::insufficient_data(2, n));

  const double min_angle = min_angle_deg * std::numbers::pi / 180.0;
  std::vector<MotionPair> pairs;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // The pairs grow with the square of the stations (half a million for a thousand):
    // ask for an interrupt once per station.
    lumetra_core::check_interrupt();
    for (std::size_t j = i + 1; j < n; ++j) {
      auto motion_a = relative_motion(a[i], a[j]);
      if (!motion_a) return std::unexpected(motion_a.error());
      auto motion_b = relative_motion(b[i], b[j]);
      if (!motion_b) return std::unexpected(motion_b.error());

      const double angle_a = log_so3(motion_a->first).norm();
      const double angle_b = log_so3(motion_b->first).norm();
      const double smaller = std::min(angle_a, angle_b);
      if (min_angle > smaller) {
        lumetra_core::log::debug(kLogTarget, "motion pair rejected: small rotation {:.3} deg",
                                 Num{smaller * 180.0 / std::numbers::pi});
        lumetra_core::log::debug(kLogTarget, "skipping pair ({},{})", i, j);
        continue;
      }
      pairs.push_back(
          MotionPair{motion_a->first, motion_b->first, motion_a->second, motion_b->second, smaller, i, j});
    }
  }
  if (pairs.empty()) return std::unexpected(Error::no_motion_pairs());
  return pairs;
}

bool robot_axes_span_two_directions(std::span<const MotionPair> pairs) {
  bool have_first = false;
  Eigen::Vector3d first_axis;
  for (const MotionPair& pair : pairs) {
    const Eigen::Vector3d r = log_so3(pair.rot_a);
    const double norm = r.norm();
    if (!(norm > 1e-9)) continue;
    const Eigen::Vector3d axis = r / norm;
    if (!have_first) {
      first_axis = axis;
      have_first = true;
      continue;
    }
    if (first_axis.cross(axis).norm() >= 1e-3) return true;
  }
  return false;
}

Result<Iso3> tsai_lenz_allpairs(std::span<const Iso3> a, std::span<const Iso3> b,
                                double min_angle_deg, std::span<const StationNoise> b_noise) {
  auto built = build_all_pairs_impl(a, b, min_angle_deg);
  if (!built) return std::unexpected(built.error());
  if (!b_noise.empty() && b_noise.size() != b.size()) {
    lumetra_core::fault("hand-eye station noise for {} stations, expected {}", b_noise.size(), b.size());
  }
  const std::vector<MotionPair>& pairs = *built;

  if (!robot_axes_span_two_directions(pairs)) return std::unexpected(Error::no_motion_pairs());

  // Rotation: q_A ⊗ q = q ⊗ q_B for every pair, with the quaternions of each pair
  // sign-aligned (see the header and `align_pair_signs`).
  const std::vector<PairQuats> quats = align_pair_signs(pairs);
  std::optional<RotationSolve> rotation = solve_rotation(quats);
  if (!rotation) return std::unexpected(Error::singular());
  // Lists that no rotation relates: inverted robot poses or the wrong mounting mode. The
  // stacked system then has no null vector at all, which the spectrum test below would
  // report as too little motion; and should such lists pass it, the fit is no start.
  // Single stations that the others disagree with (a wrong robot pose, say): one such
  // station lifts the smallest singular value as noise would, so the spectrum test
  // below would report it as too little motion, and below that it drags the estimate;
  // one whose translation alone is wrong passes every rotation test and drags the
  // translation. The station judge (handeye_stations.hpp) names both kinds.
  // Lists that no rotation relates at all (inverted robot poses, the wrong mounting
  // mode) are told apart by the agreement test; when it fires, a few stations are
  // blamed instead only if the others agree within kTightAgreement, which wrong
  // conventions never reached on the cells measured.
  StationVerdict judged = judge_stations(a, b, pairs, quats, b_noise);
  const bool disagree = motions_disagree(pairs, quats, rotation->q_xyzw);
  const Eigen::Matrix3d rot_all = lumetra_core::quat_to_matrix(rotation->q_xyzw);
  if (!judged.stations.empty() && (!disagree || judged.rotation_agreement <= kTightAgreement)) {
    // Robot translations that are all too long by one factor make the stations'
    // positions disagree too: such data is told by its factor, not by the stations
    // that happen to stand out, where the stations agree once the factor is taken out.
    if (auto scale = unexplained_scale(a, b, rot_all, b_noise);
        scale && scale->factor > 0.0 &&
        judge_stations(rescaled(a, 1.0 / scale->factor), b, pairs, quats, b_noise).stations.empty()) {
      return std::unexpected(Error::scale_disagrees(scale->factor, scale->deviation));
    }
    return std::unexpected(Error::stations_disagree(std::move(judged.stations)));
  }
  if (disagree) return std::unexpected(Error::motions_disagree());
  // Motions about a single axis leave a second free direction of q: any turn of X
  // about that axis fits as well. Noise in the poses tilts each motion's axis by about
  // the noise over the motion angle, so the axis-spread test above passes such
  // stations at realistic noise; the spectrum does not: the second free direction
  // stays at the noise level, next to the smallest singular value. Noisy stations
  // (kNoisyStation) lift the smallest singular value as well: where the quiet stations
  // alone determine the rotation, it and the translation come from their pairs.
  std::vector<MotionPair> quiet;
  std::span<const MotionPair> used = pairs;
  if (!rotation->determined) {
    quiet = pairs_of_quiet_stations(pairs, b_noise);
    if (quiet.empty() || quiet.size() == pairs.size() || !robot_axes_span_two_directions(quiet)) {
      return std::unexpected(Error::no_motion_pairs());
    }
    rotation = solve_rotation(align_pair_signs(quiet));
    if (!rotation || !rotation->determined) return std::unexpected(Error::no_motion_pairs());
    used = quiet;
  }
  const Eigen::Matrix3d rot_x = lumetra_core::quat_to_matrix(rotation->q_xyzw);
  // The robot's translations in another unit than the target's points (or a wrong
  // point spacing): every test so far looked at rotations, which carry no unit.
  if (auto scale = unexplained_scale(a, b, rot_x, b_noise)) {
    return std::unexpected(Error::scale_disagrees(scale->factor, scale->deviation));
  }

  // Translation: (R_A − I)·t = R_X·t_B − t_A for every pair that gave the rotation.
  const auto m = static_cast<Eigen::Index>(used.size());
  Eigen::MatrixXd system(3 * m, 3);
  Eigen::VectorXd rhs(3 * m);
  for (Eigen::Index k = 0; k < m; ++k) {
    const MotionPair& pair = used[static_cast<std::size_t>(k)];
    system.middleRows<3>(3 * k) = pair.rot_a - Eigen::Matrix3d::Identity();
    rhs.segment<3>(3 * k) = rot_x * pair.tra_b - pair.tra_a;
  }
  auto translation = lumetra_linear::math::ridge_lstsq(system, rhs, kTranslationRidge);
  if (!translation) return std::unexpected(translation.error());

  return Iso3::from_matrix_translation(rot_x, Eigen::Vector3d(*translation));
}

std::optional<AgreeingPoses> poses_agreeing_with_motions(std::span<const Iso3> a, std::span<const Iso3> b,
                                                         double min_angle_deg, std::span<const StationNoise> b_noise) {
  const std::size_t n = b.size();
  const auto second = [&](std::size_t k) { return k < b_noise.size() && b_noise[k] && b_noise[k]->other_pose; };
  std::size_t with_second = 0;
  for (std::size_t k = 0; k < n; ++k) with_second += second(k) ? 1 : 0;
  if (with_second == 0) return std::nullopt;
  auto built = build_all_pairs_impl(a, b, min_angle_deg);
  if (!built) return std::nullopt;
  const std::vector<MotionPair>& pairs = *built;
  const std::vector<PairQuats> quats = align_pair_signs(pairs);
  pairs::Gram4 single = pairs::Gram4::Zero();
  pairs::Gram4 all = pairs::Gram4::Zero();
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    const pairs::Gram4 gram = pairs::pair_gram(quats[p]);
    all += gram;
    if (!second(pairs[p].i) && !second(pairs[p].j)) single += gram;
  }
  std::optional<pairs::RotationFit> fit = pairs::fit_rotation(single);
  if (!fit || !fit->determined()) fit = pairs::fit_rotation(all);
  if (!fit) return std::nullopt;
  AgreeingPoses out{std::vector<Iso3>(b.begin(), b.end()), std::vector<StationNoise>(b_noise.begin(), b_noise.end())};
  bool moved = false;
  for (std::size_t k = 0; k < n; ++k) {
    if (!second(k)) continue;
    const Iso3& other = *b_noise[k]->other_pose;
    std::vector<double> here;
    std::vector<double> there;
    for (std::size_t p = 0; p < pairs.size(); ++p) {
      const MotionPair& pair = pairs[p];
      if (pair.i != k && pair.j != k) continue;
      here.push_back(pair_misfit(quats[p], fit->x));
      const Eigen::Matrix3d rot_i = (pair.i == k ? other : b[pair.i]).rotation_matrix();
      const Eigen::Matrix3d rot_j = (pair.j == k ? other : b[pair.j]).rotation_matrix();
      there.push_back(pair_misfit(pairs::pair_with_second_motion(quats[p].a, rot_i, rot_j), fit->x));
    }
    if (here.empty() || !(upper_median(there) < upper_median(here))) continue;
    out.b[k] = other;
    out.b_noise[k]->other_pose = b[k];
    moved = true;
  }
  if (!moved) return std::nullopt;
  return out;
}

Result<Iso3> estimate_handeye_dlt(std::span<const Iso3> a, std::span<const Iso3> b,
                                  double min_angle_deg, std::span<const StationNoise> b_noise) {
  return tsai_lenz_allpairs(a, b, min_angle_deg, b_noise);
}

Result<Iso3> estimate_gripper_se3_target_dlt(std::span<const Iso3> a, std::span<const Iso3> b,
                                             double min_angle_deg, std::span<const StationNoise> b_noise) {
  return tsai_lenz_allpairs(a, b, min_angle_deg, b_noise);
}

Result<Iso3> HandEyeInit::tsai_lenz(std::span<const Iso3> a, std::span<const Iso3> b,
                                    double min_angle_deg) {
  return tsai_lenz_allpairs(a, b, min_angle_deg);
}

}  // namespace lumetra_linear::handeye
