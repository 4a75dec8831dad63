#include "linear/handeye.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/interrupt.hpp"
#include "core/linalg.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "linear/math.hpp"

namespace lumetra_linear::handeye {

namespace {

using lumetra_core::numfmt::Num;
using lumetra_linear::error::Error;

constexpr const char* kLogTarget = "lumetra_linear::handeye";
// Regularisation of the translation least squares: small enough not to bias a
// well-posed system, large enough to keep a rank-deficient one solvable.
constexpr double kTranslationRidge = 1e-12;
// How far the second-smallest singular value of the stacked rotation system must rise
// above the smallest (the system's noise level) for the rotation to count as
// determined. Motions about one axis give a ratio near 1 whatever the pose noise;
// motions about several axes give well over 30 even at 0.5° of noise per pose.
constexpr double kRotationObservability = 10.0;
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

// The quaternions (x, y, z, w) of one motion pair by the branch rule, q_B sign-aligned.
struct PairQuats {
  Eigen::Vector4d a;
  Eigen::Vector4d b;
};

struct RotationSolve {
  Eigen::Vector4d q_xyzw;  // unit
  bool determined;         // the second free direction stays well above the noise
};

// The four rows of q_A ⊗ q = q ⊗ q_B that one pair contributes, that is L(q_A) − R(q_B)
// acting on q = (w, x, y, z).
Eigen::Matrix4d pair_rows(const PairQuats& q) {
  const double aw = q.a[3], ax = q.a[0], ay = q.a[1], az = q.a[2];
  const double bw = q.b[3], bx = q.b[0], by = q.b[1], bz = q.b[2];
  Eigen::Matrix4d rows;
  rows << aw - bw, bx - ax, by - ay, bz - az,  //
      ax - bx, aw - bw, -(az + bz), ay + by,     //
      ay - by, az + bz, aw - bw, -(ax + bx),     //
      az - bz, -(ay + by), ax + bx, aw - bw;
  return rows;
}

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
                       sv[2] > kRotationObservability * sv[3]};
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

// How far X misses a pair: 1 − |q_A · (q_X ⊗ q_B ⊗ conj(q_X))|, which is 1 − cos(θ/2)
// for the angle θ of R_A·R_X·R_Bᵀ·R_Xᵀ (zero when A·X = X·B). It rises with θ, so
// medians and rankings carry over, and `misfit_angle` gives θ back for the few values
// that are compared with angles: two quaternion products per pair instead of four
// matrix products and a logarithm, since the tests below measure every pair several
// times. X is the unit quaternion (x, y, z, w).
double pair_misfit(const PairQuats& q, const Eigen::Vector4d& x) {
  using lumetra_core::quat_conj;
  using lumetra_core::quat_mul;
  const Eigen::Vector4d predicted_a = quat_mul(quat_mul(x, q.b), quat_conj(x));
  return 1.0 - std::min(1.0, std::abs(q.a.dot(predicted_a)));
}

double misfit_angle(double misfit) { return 2.0 * std::acos(1.0 - misfit); }

// The upper median of `values` (reordered): at least half the values are at or above it.
double upper_median(std::vector<double>& values) {
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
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

// ---------------------------------------------------------------------------------
// Stations that disagree with the others.
//
// A station whose robot pose is off by a turn E at the flange (or whose target pose is
// off) moves every one of its motion pairs by E: each pair with that station misses the
// true rotation by |E|, whatever the other station, while pairs of two good stations
// miss by the pose noise. The least-squares rotation of all pairs is dragged by such a
// station (by degrees, and a station 90° off ruins it), so the judge works from a fit
// that the outliers cannot move:
//  1. Candidates: the fit of all pairs, each station's leave-one-out fit (clean when
//     that station is the only outlier) and each station's own pairs. The candidate
//     whose pairs miss least (median over a sample of at most kCandidatePairs pairs)
//     starts a trimmed fit: kTrimRounds times, refit on the better half of all pairs.
//  2. Each station's miss under that fit is the median over its pairs; the stations
//     within kReferenceFactor of the median miss (or within kStationMissFloor) form
//     the reference: they must be a majority, at least kMinReference stations.
//  3. Each station is judged against the fit of the reference stations without
//     itself, so it cannot drag its own yardstick: its miss is the median over its
//     pairs with reference stations. The reference stations' misses give the scale of
//     the pose noise; the reference must agree within kReferenceAgreement.
//  4. A station stands out when its miss exceeds kStationMissFloor and
//     kStationMissFactor times the scale.
//
// Thresholds, measured on synthetic cells (6–40 stations, both mounting modes, single
// camera, rigs and the joint laser problem; bench/handeye_station_judge.py): with
// robot noise of 1° and 3 mm per axis on every station and 0.5 px, valid stations miss
// by at most 4.5 times the scale (2.5 times at 0.1° / 0.5 mm), so a factor of 6 refuses
// none; a station 3° off among stations that agree within 0.2–0.3° misses by 10 times
// the scale or more. Robot poses given the wrong way round can look like a majority
// that agrees within 3–5° and one station far off; a reference that agrees within 2°
// (robots off by up to about 0.7° per axis) is asked for, so such data keeps the
// agreement test's message. Below six stations the leave-one-out fits rest on three
// or four stations, too weak to judge by.
constexpr std::size_t kJudgeMinStations = 6;
constexpr std::size_t kMinReference = 5;
constexpr double kStationMissFloor = 2.0 * std::numbers::pi / 180.0;
constexpr double kStationMissFactor = 6.0;
constexpr double kReferenceFactor = 2.5;
constexpr int kTrimRounds = 3;
constexpr std::size_t kCandidatePairs = 400;
constexpr double kReferenceAgreement = 2.0 * std::numbers::pi / 180.0;
// When most strongly turning pairs miss (the agreement test fires), a station is
// blamed only against a reference that agrees within this: at six or seven stations
// robot poses given the wrong way round reached 0.63° on the cells measured.
constexpr double kTightAgreement = 0.5 * std::numbers::pi / 180.0;

using Gram4 = Eigen::Matrix4d;

// The Gram matrix MᵀM of one pair's four rows (`pair_rows`): sums of these over any set
// of pairs give that set's fit.
Gram4 pair_gram(const PairQuats& q) {
  const Eigen::Matrix4d rows = pair_rows(q);
  return rows.transpose() * rows;
}

// The unit quaternion (x, y, z, w) of a Gram sum's smallest eigenvector; empty when the
// decomposition fails.
std::optional<Eigen::Vector4d> fit_rotation(const Gram4& gram) {
  const auto null = lumetra_core::linalg::null_space_of_gram<4>(gram);
  if (!null) return std::nullopt;
  const Eigen::Vector4d q_wxyz = null->vector.normalized();
  if (!q_wxyz.allFinite()) return std::nullopt;
  return Eigen::Vector4d(q_wxyz[1], q_wxyz[2], q_wxyz[3], q_wxyz[0]);
}

// The station that pair `pair` joins to `station`.
std::size_t partner(const MotionPair& pair, std::size_t station) { return pair.i == station ? pair.j : pair.i; }

// The pairs, indexed for the judge: each pair's Gram matrix, their sum, and per station
// its pairs and the sum of their Gram matrices.
struct StationPairs {
  std::span<const MotionPair> pairs;
  std::span<const PairQuats> quats;
  std::vector<Gram4> gram;
  Gram4 all = Gram4::Zero();
  std::vector<Gram4> own;
  std::vector<std::vector<std::size_t>> of_station;

  StationPairs(std::size_t n, std::span<const MotionPair> pairs_in, std::span<const PairQuats> quats_in)
      : pairs(pairs_in), quats(quats_in), gram(pairs_in.size()), own(n, Gram4::Zero()), of_station(n) {
    for (std::size_t p = 0; p < pairs.size(); ++p) {
      gram[p] = pair_gram(quats[p]);
      all += gram[p];
      for (std::size_t k : {pairs[p].i, pairs[p].j}) {
        own[k] += gram[p];
        of_station[k].push_back(p);
      }
    }
  }

  // The angle of the median misfit of station k's pairs under `x`, over the pairs whose
  // other station passes `counts`; empty when there is none.
  template <class Counts>
  std::optional<double> station_miss(std::size_t k, const Eigen::Vector4d& x, Counts counts) const {
    std::vector<double> misfits;
    for (std::size_t p : of_station[k]) {
      if (counts(partner(pairs[p], k))) misfits.push_back(pair_misfit(quats[p], x));
    }
    if (misfits.empty()) return std::nullopt;
    return misfit_angle(upper_median(misfits));
  }
};

// Step 1: the candidate whose pairs miss least, then kTrimRounds refits on the better
// half of all pairs. Empty when no candidate can be fitted.
std::optional<Eigen::Vector4d> robust_fit(const StationPairs& sp) {
  const std::size_t m = sp.pairs.size();
  const std::size_t stride = (m + kCandidatePairs - 1) / kCandidatePairs;
  std::optional<Eigen::Vector4d> fit;
  double fit_misfit = 0.0;
  const auto consider = [&](const Gram4& candidate) {
    const std::optional<Eigen::Vector4d> x = fit_rotation(candidate);
    if (!x) return;
    std::vector<double> sample;
    for (std::size_t p = 0; p < m; p += stride) sample.push_back(pair_misfit(sp.quats[p], *x));
    const double misfit = upper_median(sample);
    if (!fit || misfit < fit_misfit) {
      fit = x;
      fit_misfit = misfit;
    }
  };
  consider(sp.all);
  for (std::size_t k = 0; k < sp.own.size(); ++k) {
    lumetra_core::check_interrupt();
    if (sp.of_station[k].empty()) continue;
    consider(sp.all - sp.own[k]);
    if (sp.of_station[k].size() >= 2) consider(sp.own[k]);
  }
  if (!fit) return std::nullopt;
  std::vector<double> misfits(m);
  for (int round = 0; round < kTrimRounds; ++round) {
    for (std::size_t p = 0; p < m; ++p) misfits[p] = pair_misfit(sp.quats[p], *fit);
    std::vector<double> ordered = misfits;
    const double limit = upper_median(ordered);
    Gram4 better = Gram4::Zero();
    for (std::size_t p = 0; p < m; ++p) {
      if (misfits[p] <= limit) better += sp.gram[p];
    }
    const std::optional<Eigen::Vector4d> refit = fit_rotation(better);
    if (!refit) break;
    fit = refit;
  }
  return fit;
}

// Step 2: the stations whose miss under the robust fit stays within kReferenceFactor of
// the median miss (or within kStationMissFloor). Stations without pairs are left out.
std::vector<bool> reference_stations(const StationPairs& sp, const Eigen::Vector4d& fit) {
  const std::size_t n = sp.own.size();
  std::vector<std::optional<double>> miss(n);
  std::vector<double> misses;
  for (std::size_t k = 0; k < n; ++k) {
    miss[k] = sp.station_miss(k, fit, [](std::size_t) { return true; });
    if (miss[k]) misses.push_back(*miss[k]);
  }
  std::vector<bool> reference(n, false);
  if (misses.empty()) return reference;
  const double limit = std::max(kStationMissFloor, kReferenceFactor * upper_median(misses));
  for (std::size_t k = 0; k < n; ++k) reference[k] = miss[k] && *miss[k] <= limit;
  return reference;
}

struct StationJudgement {
  std::vector<lumetra_linear::error::StationMiss> stations;  // those that stand out
  double scale = 0.0;  // the reference stations' median miss, radians
};

// Steps 3 and 4: every station against the reference fit without itself, over its
// pairs with reference stations; the reference stations' misses give the scale.
StationJudgement judge_against_reference(const StationPairs& sp, const std::vector<bool>& reference) {
  const std::size_t n = sp.own.size();
  Gram4 reference_all = Gram4::Zero();
  std::vector<Gram4> reference_own(n, Gram4::Zero());
  for (std::size_t p = 0; p < sp.pairs.size(); ++p) {
    if (!reference[sp.pairs[p].i] || !reference[sp.pairs[p].j]) continue;
    reference_all += sp.gram[p];
    reference_own[sp.pairs[p].i] += sp.gram[p];
    reference_own[sp.pairs[p].j] += sp.gram[p];
  }
  // A station outside the reference is measured against the whole reference.
  const std::optional<Eigen::Vector4d> reference_fit = fit_rotation(reference_all);
  if (!reference_fit) return {};
  std::vector<std::optional<double>> miss(n);
  std::vector<double> reference_misses;
  for (std::size_t k = 0; k < n; ++k) {
    const std::optional<Eigen::Vector4d> yardstick =
        reference[k] ? fit_rotation(Gram4(reference_all - reference_own[k])) : reference_fit;
    if (!yardstick) return {};
    miss[k] = sp.station_miss(k, *yardstick, [&](std::size_t other) { return static_cast<bool>(reference[other]); });
    if (miss[k] && reference[k]) reference_misses.push_back(*miss[k]);
  }
  if (reference_misses.empty()) return {};
  StationJudgement out{{}, upper_median(reference_misses)};
  if (out.scale > kReferenceAgreement) return {};
  for (std::size_t k = 0; k < n; ++k) {
    if (miss[k] && *miss[k] > kStationMissFloor && *miss[k] > kStationMissFactor * out.scale) {
      out.stations.push_back({k, *miss[k] * 180.0 / std::numbers::pi});
    }
  }
  return out;
}

StationJudgement stations_that_disagree(std::size_t n, std::span<const MotionPair> pairs,
                                        std::span<const PairQuats> quats) {
  if (n < kJudgeMinStations) return {};
  const StationPairs sp(n, pairs, quats);
  const std::optional<Eigen::Vector4d> fit = robust_fit(sp);
  if (!fit) return {};
  const std::vector<bool> reference = reference_stations(sp, *fit);
  const auto count = static_cast<std::size_t>(std::count(reference.begin(), reference.end(), true));
  if (count < kMinReference || 2 * count <= n) return {};
  return judge_against_reference(sp, reference);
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
                                double min_angle_deg) {
  auto built = build_all_pairs_impl(a, b, min_angle_deg);
  if (!built) return std::unexpected(built.error());
  const std::vector<MotionPair>& pairs = *built;

  if (!robot_axes_span_two_directions(pairs)) return std::unexpected(Error::no_motion_pairs());

  // Rotation: q_A ⊗ q = q ⊗ q_B for every pair, with the quaternions of each pair
  // sign-aligned (see the header and `align_pair_signs`).
  const std::vector<PairQuats> quats = align_pair_signs(pairs);
  const std::optional<RotationSolve> rotation = solve_rotation(quats);
  if (!rotation) return std::unexpected(Error::singular());
  // Lists that no rotation relates: inverted robot poses or the wrong mounting mode. The
  // stacked system then has no null vector at all, which the spectrum test below would
  // report as too little motion; and should such lists pass it, the fit is no start.
  // Single stations that the others disagree with (a wrong robot pose, say): one such
  // station lifts the smallest singular value as noise would, so the spectrum test
  // below would report it as too little motion, and below that it drags the estimate.
  // Lists that no rotation relates at all (inverted robot poses, the wrong mounting
  // mode) are told apart by the agreement test; when it fires, a few stations are
  // blamed instead only if the others agree within kTightAgreement, which wrong
  // conventions never reached on the cells measured.
  StationJudgement judged = stations_that_disagree(a.size(), pairs, quats);
  const bool disagree = motions_disagree(pairs, quats, rotation->q_xyzw);
  if (!judged.stations.empty() && (!disagree || judged.scale <= kTightAgreement)) {
    return std::unexpected(Error::stations_disagree(std::move(judged.stations)));
  }
  if (disagree) return std::unexpected(Error::motions_disagree());
  // Motions about a single axis leave a second free direction of q: any turn of X
  // about that axis fits as well. Noise in the poses tilts each motion's axis by about
  // the noise over the motion angle, so the axis-spread test above passes such
  // stations at realistic noise; the spectrum does not: the second free direction
  // stays at the noise level, next to the smallest singular value.
  if (!rotation->determined) return std::unexpected(Error::no_motion_pairs());
  const Eigen::Vector4d& q_xyzw = rotation->q_xyzw;
  const Eigen::Matrix3d rot_x = lumetra_core::quat_to_matrix(q_xyzw);

  // Translation: (R_A − I)·t = R_X·t_B − t_A for every pair.
  const auto m = static_cast<Eigen::Index>(pairs.size());
  Eigen::MatrixXd system(3 * m, 3);
  Eigen::VectorXd rhs(3 * m);
  for (Eigen::Index k = 0; k < m; ++k) {
    const MotionPair& pair = pairs[static_cast<std::size_t>(k)];
    system.middleRows<3>(3 * k) = pair.rot_a - Eigen::Matrix3d::Identity();
    rhs.segment<3>(3 * k) = rot_x * pair.tra_b - pair.tra_a;
  }
  auto translation = lumetra_linear::math::ridge_lstsq(system, rhs, kTranslationRidge);
  if (!translation) return std::unexpected(translation.error());

  return Iso3::from_matrix_translation(rot_x, Eigen::Vector3d(*translation));
}

Result<Iso3> estimate_handeye_dlt(std::span<const Iso3> a, std::span<const Iso3> b,
                                  double min_angle_deg) {
  return tsai_lenz_allpairs(a, b, min_angle_deg);
}

Result<Iso3> estimate_gripper_se3_target_dlt(std::span<const Iso3> a, std::span<const Iso3> b,
                                             double min_angle_deg) {
  return tsai_lenz_allpairs(a, b, min_angle_deg);
}

Result<Iso3> HandEyeInit::tsai_lenz(std::span<const Iso3> a, std::span<const Iso3> b,
                                    double min_angle_deg) {
  return tsai_lenz_allpairs(a, b, min_angle_deg);
}

}  // namespace lumetra_linear::handeye
