#include "linear/handeye_stations.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Eigenvalues>

#include "core/interrupt.hpp"
#include "core/linalg.hpp"
#include "linear/math.hpp"

namespace lumetra_linear::handeye {

namespace {

using lumetra_core::Iso3;
using lumetra_core::linalg::cross_matrix;
using lumetra_linear::error::StationMiss;
using pairs::fit_rotation;
using pairs::Gram4;
using pairs::misfit_angle;
using pairs::pair_misfit;
using pairs::PairQuats;
using pairs::upper_median;
using Mat6 = Eigen::Matrix<double, 6, 6>;
using Vec6 = Eigen::Matrix<double, 6, 1>;

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Below six stations the leave-one-out fits rest on three or four stations, too weak
// to judge by. The reference must be a majority of the stations and at least five.
constexpr std::size_t kJudgeMinStations = 6;
constexpr std::size_t kMinReference = 5;
// A noise scale is a median over at least this many judged stations.
constexpr std::size_t kMinScaleStations = 3;
// Stations within this factor of the median miss under the robust fit (or within the
// floor) form the reference.
constexpr double kReferenceFactor = 2.5;
// Refits on the better half of the pairs (or stations) after the robust start.
constexpr int kTrimRounds = 3;
// Candidates of the robust rotation start are ranked on at most this many pairs.
constexpr std::size_t kCandidatePairs = 400;
// Robot poses given the wrong way round can look like a majority that agrees within
// 3–5° and one station far off; a reference that agrees within 2° (robots off by up
// to about 0.7° per axis) is asked for, so such data keeps the agreement test's
// message.
constexpr double kReferenceAgreement = 2.0 * kDeg;
// A station whose leverage exceeds this is not determined by the others: their
// yardstick's noise would reach more than three times as far into its miss as its own.
constexpr double kMaxLeverage = 10.0;
// A normal matrix whose smallest eigenvalue is below this fraction of its largest
// leaves a direction free.
constexpr double kFreeDirection = 1e-9;
// A station stands out in rotation when it misses by more than kTurnFloor and by more
// than kTurnFactor times the noise (see `NoiseScale::limit`), in translation likewise.
// Measured on synthetic cells (6–40 stations, both mounting modes, single camera, rigs
// and the joint laser problem, random stations and taught layouts: rasters of pure
// translations, groups of orientations, turns about two axes, wrist flips; no noise up
// to robot poses 1° / 3 mm off per axis and 0.5 px; bench/handeye_station_judge.py):
// valid stations reach 4.4 times the noise in rotation and 5.8 times in translation
// (beyond 20 mm), so the factors name none. How often they name a station turned,
// moved or swapped is the benchmark's to say.
constexpr double kTurnFloor = 2.0 * kDeg;
constexpr double kTurnFactor = 6.0;
constexpr double kShiftFloor = 0.02;  // metres
constexpr double kShiftFactor = 8.0;
// Beyond the noise all stations share, a station's miss may reach this many times the
// noise its own observation carries about the miss (see `OwnNoise`, `NoiseScale::limit`).
constexpr double kOwnTurnFactor = 5.0;
constexpr double kOwnShiftFactor = 5.0;
// A station whose own noise exceeds kNoisyFactor times the stations' median, and
// kNoisyShare of their median miss (less of it is lost in the noise they all share), is
// noisy: it is judged, but makes no yardstick (see `quiet_reference`). Two far stations
// among near ones at 0.5 px otherwise raise the noise of every yardstick enough to hide
// a near station turned by 3° in one run of ten.
constexpr double kNoisyFactor = 2.0;
constexpr double kNoisyShare = 0.5;

// ---------------------------------------------------------------------------------
// Station geometry

// JᵀJ of a station's rows J = [R_a, −I] in the six unknowns (correction of X, pose T).
Mat6 station_normal(const Eigen::Matrix3d& r) {
  Mat6 n;
  n.topLeftCorner<3, 3>().setIdentity();
  n.topRightCorner<3, 3>() = -r.transpose();
  n.bottomLeftCorner<3, 3>() = -r;
  n.bottomRightCorner<3, 3>().setIdentity();
  return n;
}

// A normal matrix N of station rows, decomposed once for the fit it gives and for the
// leverage of a station against it.
class Normal6 {
 public:
  explicit Normal6(const Mat6& n) : eig_(n) {
    free_ = eig_.info() != Eigen::Success || !(eig_.eigenvalues()[0] > kFreeDirection * eig_.eigenvalues()[5]);
  }

  // λmax(J·N⁻¹·Jᵀ) for the station with rows J = [r, −I]; infinite when N leaves a
  // direction free.
  double leverage(const Eigen::Matrix3d& r) const {
    if (free_) return kInf;
    Eigen::Matrix<double, 3, 6> j;
    j << r, -Eigen::Matrix3d::Identity();
    const Eigen::Matrix<double, 3, 6> jv = j * eig_.eigenvectors();
    const Eigen::Matrix3d m = jv * eig_.eigenvalues().cwiseInverse().asDiagonal() * jv.transpose();
    const double h = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(m, Eigen::EigenvaluesOnly).eigenvalues()[2];
    return std::isfinite(h) ? h : kInf;
  }

  // Whether N leaves a direction free.
  bool free() const { return free_; }

  // N⁻¹·g; empty when N leaves a direction free.
  std::optional<Vec6> solve(const Vec6& g) const {
    if (free_) return std::nullopt;
    const Vec6 x = eig_.eigenvectors() * (eig_.eigenvectors().transpose() * g).cwiseQuotient(eig_.eigenvalues());
    if (!x.allFinite()) return std::nullopt;
    return x;
  }

 private:
  Eigen::SelfAdjointEigenSolver<Mat6> eig_;
  bool free_ = true;
};

// √(uᵀ·C·u) for the unit vector u along `direction`; for a zero direction, the largest
// standard deviation of C.
double deviation_along(const Eigen::Matrix3d& c, const Eigen::Vector3d& direction) {
  const double norm = direction.norm();
  double variance = 0.0;
  if (norm > 0.0) {
    const Eigen::Vector3d u = direction / norm;
    variance = u.dot(c * u);
  } else {
    variance = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(c, Eigen::EigenvaluesOnly).eigenvalues()[2];
  }
  const double sd = std::sqrt(std::max(0.0, variance));
  return std::isfinite(sd) ? sd : kInf;
}

// The noise that each station's own observation carries into what the judge compares.
// Its pose b_k is known up to ξ = [δθ; δt] (see handeye.hpp), which moves the station's
// prediction T_k = a_k·X·b_k⁻¹
//
//   in rotation by     −R_T·δθ                 (rotation vector in T's output frame)
//   in position by     −R_T·([w_k]×·δθ + δt),   w_k = R_{b,k}·R_Xᵀ·t = R_Tᵀ·S_k·t
//
// (the position p_k = S_k·t + t_{a,k} − R_T·t_{b,k} takes the orientation S_k that the
// observer saw, so the observer's own tilt moves it by the lever w_k and through t_b,
// whose error is the tilt times the distance to the target). All of it is taken in b's
// output frame (the target's, or the standing camera's), the same for every station.
// The noise is the station's own covariance, and a loading of the noise that all
// stations share through their camera (see `Unabsorbed`). A station whose observation
// does not fix its pose has no bounded noise and is never named; without noise (an empty
// list) every station's noise is zero.
class OwnNoise {
 public:
  using Loading = Eigen::Matrix<double, 3, Eigen::Dynamic>;
  // One station's noise in one check: its own covariance, its loading of the shared
  // noise, and its rows in the unknowns of the yardstick that the other stations fit
  // (their orientation: how the yardstick reaches the station's prediction).
  struct Part {
    Eigen::Matrix3d own = Eigen::Matrix3d::Zero();
    Loading loading = Loading(3, 0);
    Eigen::Matrix<double, 3, 6> rows = Eigen::Matrix<double, 3, 6>::Zero();
  };

  explicit OwnNoise(std::span<const StationNoise> b_noise) : b_noise_(b_noise) {}

  // Whether no station carries noise of its own (no list was given).
  bool none() const { return b_noise_.empty(); }
  // Whether station k's noise is bounded.
  bool known(std::size_t k) const { return b_noise_.empty() || b_noise_[k].has_value(); }

  // The second pose that station k's observation fits as well, if any.
  const Iso3* other_pose(std::size_t k) const {
    if (b_noise_.empty() || !b_noise_[k] || !b_noise_[k]->other_pose) return nullptr;
    return &*b_noise_[k]->other_pose;
  }

  // Station k's rotation noise with its observer at rotation `rot_b`: the yardstick
  // takes up a turn of X (R_b·ψ) and of T (φ).
  Part turn(std::size_t k, const Eigen::Matrix3d& rot_b) const {
    Part part;
    part.rows << rot_b, Eigen::Matrix3d::Identity();
    if (b_noise_.empty() || !b_noise_[k]) return part;
    part.own = b_noise_[k]->covariance.topLeftCorner<3, 3>();
    part.loading = b_noise_[k]->shared.topRows<3>();
    return part;
  }

  // Station k's position noise with its observer at `seen_b` = R_b·R_Xᵀ (its orientation
  // S_k in b's frame) and X's translation `t`: the yardstick takes up t (R_b·R_Xᵀ·t) and p.
  Part shift(std::size_t k, const Eigen::Matrix3d& seen_b, const Eigen::Vector3d& t) const {
    Part part;
    part.rows << seen_b, -Eigen::Matrix3d::Identity();
    if (b_noise_.empty() || !b_noise_[k]) return part;
    Eigen::Matrix<double, 3, 6> lever;
    lever << cross_matrix(seen_b * t), Eigen::Matrix3d::Identity();
    part.own = lever * b_noise_[k]->covariance * lever.transpose();
    part.loading = lever * b_noise_[k]->shared;
    return part;
  }

 private:
  std::span<const StationNoise> b_noise_;
};

// The shared noise (the camera's error, one draw z for all stations) that a yardstick
// fitted to some stations leaves in a station's miss. The yardstick absorbs what moves
// the stations alike in its own unknowns (a turn of X, a shift of the fixed frame, ...):
// with the members' rows J_j and loadings G_j, N = Σ J_jᵀ·J_j and Q = Σ J_jᵀ·G_j, a
// station's miss has the loading G_k − J_k·N⁻¹·Q (both without the station where it is a
// member). Stations that share one orientation (a raster of translations) inherit their
// camera's error nearly alike, and little of it is left; a far station among near ones
// inherits it in proportion to its distance, which no yardstick of near ones absorbs.
class Unabsorbed {
 public:
  Unabsorbed(std::span<const OwnNoise::Part> parts, const std::vector<bool>& members)
      : parts_(parts), members_(members) {
    for (std::size_t j = 0; j < parts.size(); ++j) {
      if (members[j] && parts[j].loading.cols() > 0) width_ = parts[j].loading.cols();
    }
    q_ = Eigen::Matrix<double, 6, Eigen::Dynamic>::Zero(6, width_);
    for (std::size_t j = 0; j < parts.size(); ++j) {
      if (!members[j]) continue;
      normal_ += parts[j].rows.transpose() * parts[j].rows;
      if (parts[j].loading.cols() == width_) q_ += parts[j].rows.transpose() * parts[j].loading;
    }
  }

  // The covariance of station k's miss (b's frame) from its noise `part` (at its pose, or
  // at its second pose): its own, and the shared noise that the yardstick without it
  // leaves.
  Eigen::Matrix3d covariance(std::size_t k, const OwnNoise::Part& part) const {
    if (part.loading.cols() == 0 || part.loading.cols() != width_) return part.own;
    Mat6 normal = normal_;
    Eigen::Matrix<double, 6, Eigen::Dynamic> q = q_;
    if (members_[k]) {
      normal -= parts_[k].rows.transpose() * parts_[k].rows;
      if (parts_[k].loading.cols() == width_) q -= parts_[k].rows.transpose() * parts_[k].loading;
    }
    // The yardstick absorbs along the directions its stations determine.
    OwnNoise::Loading left = part.loading;
    const Eigen::SelfAdjointEigenSolver<Mat6> eig(normal);
    const auto& values = eig.eigenvalues();
    if (eig.info() == Eigen::Success && values[5] > 0.0) {
      Eigen::Matrix<double, 6, 1> inverse = Eigen::Matrix<double, 6, 1>::Zero();
      for (int d = 0; d < 6; ++d) {
        if (values[d] > kFreeDirection * values[5]) inverse[d] = 1.0 / values[d];
      }
      const Eigen::Matrix<double, 6, Eigen::Dynamic> fit =
          eig.eigenvectors() * inverse.asDiagonal() * eig.eigenvectors().transpose() * q;
      left -= part.rows * fit;
    }
    return part.own + left * left.transpose();
  }

 private:
  std::span<const OwnNoise::Part> parts_;
  const std::vector<bool>& members_;
  Eigen::Index width_ = 0;
  Mat6 normal_ = Mat6::Zero();
  Eigen::Matrix<double, 6, Eigen::Dynamic> q_;
};

// The noise of a station's own observation about its miss: its covariance (b's frame),
// the miss's direction (unit; zero for no miss) and the deviation along it, √(uᵀ·C·u).
struct OwnMiss {
  double along = 0.0;
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
  Eigen::Vector3d direction = Eigen::Vector3d::Zero();
};

// The noise of station k's own observation about a miss along `direction` (b's frame),
// from its noise `part` at the pose judged and the shared noise that the yardstick `left`
// leaves: zero without noise, unbounded where its observation does not fix its pose.
OwnMiss own_noise_about(const OwnNoise& own, const Unabsorbed& left, std::size_t k, const OwnNoise::Part& part,
                        const Eigen::Vector3d& direction) {
  if (own.none()) return {};
  if (!own.known(k)) return {.along = kInf};
  const Eigen::Matrix3d c = left.covariance(k, part);
  const double norm = direction.norm();
  return {.along = deviation_along(c, direction),
          .covariance = c,
          .direction = norm > 0.0 ? Eigen::Vector3d(direction / norm) : Eigen::Vector3d::Zero()};
}

std::size_t count(const std::vector<bool>& flags) {
  return static_cast<std::size_t>(std::count(flags.begin(), flags.end(), true));
}

bool clean_majority(const std::vector<bool>& reference) {
  const std::size_t c = count(reference);
  return c >= kMinReference && 2 * c > reference.size();
}

// The members of `reference` whose own noise `levels` is ordinary. A station whose own
// observation is far noisier than most (a far or blurred view: more than kNoisyFactor
// times the stations' median own noise, and more than kNoisyShare of `typical`, their
// median miss) would blur the yardstick of every other station; it is judged, against
// its own noise, but it makes no yardstick. The reference keeps such stations when
// fewer than kMinReference others would be left (and the caller keeps them where the
// others alone would not determine the yardstick or judge every station it judges: the
// few turned stations of a raster).
std::vector<bool> quiet_reference(const std::vector<bool>& reference, std::span<const double> levels,
                                  double typical) {
  if (levels.empty()) return reference;
  std::vector<double> ordered(levels.begin(), levels.end());
  const double median = upper_median(ordered);
  std::vector<bool> out = reference;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (out[k] && levels[k] > kNoisyFactor * median && levels[k] > kNoisyShare * typical) out[k] = false;
  }
  return count(out) >= kMinReference ? out : reference;
}

// Whether a reference `fewer` (a part of `all`) leaves every station that `all`
// determines (leverage within kMaxLeverage) determined. A leverage depends on the
// stations' orientations alone (a rotation common to all, R_T or R_X, changes none), so
// the observers' own rotations R_b serve for the S_k of the fits.
bool keeps_judged(std::span<const Iso3> b, const std::vector<bool>& all, const std::vector<bool>& fewer) {
  const std::size_t n = b.size();
  std::vector<Eigen::Matrix3d> rot(n);
  Mat6 normal_all = Mat6::Zero();
  Mat6 normal_fewer = Mat6::Zero();
  for (std::size_t k = 0; k < n; ++k) {
    rot[k] = b[k].rotation_matrix();
    if (all[k]) normal_all += station_normal(rot[k]);
    if (fewer[k]) normal_fewer += station_normal(rot[k]);
  }
  for (std::size_t k = 0; k < n; ++k) {
    const Mat6 own = station_normal(rot[k]);
    const double before = Normal6(all[k] ? Mat6(normal_all - own) : normal_all).leverage(rot[k]);
    if (!(before <= kMaxLeverage)) continue;
    const double after = Normal6(fewer[k] ? Mat6(normal_fewer - own) : normal_fewer).leverage(rot[k]);
    if (!(after <= kMaxLeverage)) return false;
  }
  return true;
}

// One station's verdict in one problem: its miss, and whether the others determine
// it (finite leverage within kMaxLeverage).
struct Measure {
  std::optional<double> miss;
  double leverage = kInf;
  // The noise of the station's own observation about its miss (see `OwnNoise`).
  OwnMiss own;
  // For a station whose observation fits a second pose as well: its miss at that pose,
  // and its own noise about that miss.
  std::optional<double> other_miss;
  OwnMiss other_own;
  bool judged() const { return miss && leverage <= kMaxLeverage; }
};

// The noise that the misses of the stations that count for it show: their median miss,
// and the largest leverage among them. Each of them was measured against a yardstick of
// its own, so the scale holds the noise of yardsticks that reach that far; a station
// whose yardstick reaches further is given the more room.
struct NoiseScale {
  double miss = 0.0;
  double leverage = 0.0;
  // Noise that the rows of the other stations carry and the scale does not show, moved
  // into a station's miss in proportion to its leverage (see `judge_stations`).
  double rows = 0.0;
  // The median noise of these stations' own observations along their misses: the part
  // of the scale that a station's own noise stands for.
  double own = 0.0;

  // The miss beyond which a station of leverage h_k stands out: `factor` times the
  // scale, widened by √((1 + h_k) / (1 + h)) where h_k exceeds the scale's h, and by the
  // rows' noise that its leverage reaches; added to that in quadrature, `own_factor`
  // times the noise of the station's own observation beyond what the scale already
  // holds of such noise. That noise is a covariance C, whose directions a view fixes
  // unequally (a far or partial view its tilt by degrees, its turn about the line of
  // sight by hundredths): beyond the scale it is C′ = C − σ²·I without its negative
  // part (σ the scale's own noise), and a miss m·u stands out where
  //   m² · uᵀ·(s²·I + own_factor²·C′)⁻¹·u > 1,
  // s the widened scale: the limit is m where the form is 1. A miss along a direction
  // of C′ is compared with its deviation there; one whose turn the view fixes well, the
  // part of it along the well-fixed direction counts as much as that direction allows.
  double limit(double station_leverage, double factor, double own_factor, const OwnMiss& station_own) const {
    if (!std::isfinite(station_own.along)) return kInf;
    const double widening = std::max(1.0, (1.0 + station_leverage) / (1.0 + leverage));
    const double shared = factor * factor * (miss * miss * widening + station_leverage * rows * rows);
    if (station_own.direction.isZero()) {
      const double along = station_own.along;
      const double beyond = along > own ? std::sqrt(along * along - own * own) : 0.0;
      return std::sqrt(shared + own_factor * own_factor * beyond * beyond);
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(station_own.covariance);
    double form = 0.0;
    for (int d = 0; d < 3; ++d) {
      const double share = std::pow(eig.eigenvectors().col(d).dot(station_own.direction), 2);
      const double variance = shared + own_factor * own_factor * std::max(0.0, eig.eigenvalues()[d] - own * own);
      if (share > 0.0) form += variance > 0.0 ? share / variance : kInf;
    }
    return form > 0.0 ? 1.0 / std::sqrt(form) : kInf;
  }

  // The miss by which a judged station stands out: beyond `floor` and the limit, and, for
  // a station with a second pose, at that pose too (the smaller of the two misses);
  // empty when it does not.
  std::optional<double> stands_out(const Measure& m, double floor, double factor, double own_factor) const {
    if (!m.judged()) return std::nullopt;
    const auto beyond = [&](double station_miss, const OwnMiss& station_own) {
      return station_miss > floor && station_miss > limit(m.leverage, factor, own_factor, station_own);
    };
    if (!beyond(*m.miss, m.own)) return std::nullopt;
    if (!m.other_miss) return *m.miss;
    if (!beyond(*m.other_miss, m.other_own)) return std::nullopt;
    return std::min(*m.miss, *m.other_miss);
  }
};

// The noise scale of the judged stations among `counts`; empty with fewer than
// kMinScaleStations.
std::optional<NoiseScale> noise_scale(const std::vector<Measure>& measures, const std::vector<bool>& counts) {
  std::vector<double> misses;
  std::vector<double> own;
  double leverage = 0.0;
  for (std::size_t k = 0; k < measures.size(); ++k) {
    if (!counts[k] || !measures[k].judged()) continue;
    misses.push_back(*measures[k].miss);
    own.push_back(measures[k].own.along);
    leverage = std::max(leverage, measures[k].leverage);
  }
  if (misses.size() < kMinScaleStations) return std::nullopt;
  return NoiseScale{upper_median(misses), leverage, 0.0, upper_median(own)};
}

// ---------------------------------------------------------------------------------
// Rotation

// Sums of pairs' Gram matrices: over all the pairs summed, and per station over its own.
struct GramSums {
  Gram4 all = Gram4::Zero();
  std::vector<Gram4> own;
};

// The pairs, indexed for the judge: each pair's Gram matrix, per station its pairs, and
// the Gram sums of all pairs.
struct StationPairs {
  std::span<const MotionPair> pairs;
  std::span<const PairQuats> quats;
  std::vector<Gram4> gram;
  std::vector<std::vector<std::size_t>> of_station;
  GramSums total;

  StationPairs(std::size_t n, std::span<const MotionPair> pairs_in, std::span<const PairQuats> quats_in)
      : pairs(pairs_in), quats(quats_in), gram(pairs_in.size()), of_station(n) {
    for (std::size_t p = 0; p < pairs.size(); ++p) {
      gram[p] = pairs::pair_gram(quats[p]);
      for (std::size_t k : {pairs[p].i, pairs[p].j}) of_station[k].push_back(p);
    }
    total = sums(std::vector<bool>(n, true));
  }

  std::size_t stations() const { return of_station.size(); }

  // The Gram sums of the pairs whose two stations are both `members`.
  GramSums sums(const std::vector<bool>& members) const {
    GramSums out{Gram4::Zero(), std::vector<Gram4>(stations(), Gram4::Zero())};
    for (std::size_t p = 0; p < pairs.size(); ++p) {
      if (!members[pairs[p].i] || !members[pairs[p].j]) continue;
      out.all += gram[p];
      out.own[pairs[p].i] += gram[p];
      out.own[pairs[p].j] += gram[p];
    }
    return out;
  }

  static std::size_t partner(const MotionPair& pair, std::size_t station) {
    return pair.i == station ? pair.j : pair.i;
  }

  // The angle of the median misfit of station k's pairs under `x`, over the pairs whose
  // other station passes `counts`; empty when there is none. `own_quats`, when given,
  // replaces the quaternions of station k's pairs (one per pair of `of_station[k]`).
  template <class Counts>
  std::optional<double> station_miss(std::size_t k, const Eigen::Vector4d& x, Counts counts,
                                     std::span<const PairQuats> own_quats = {}) const {
    std::vector<double> misfits;
    for (std::size_t r = 0; r < of_station[k].size(); ++r) {
      const std::size_t p = of_station[k][r];
      if (counts(partner(pairs[p], k))) misfits.push_back(pair_misfit(own_quats.empty() ? quats[p] : own_quats[r], x));
    }
    if (misfits.empty()) return std::nullopt;
    return misfit_angle(upper_median(misfits));
  }
};

// The quaternions of station k's pairs (in the order of `of_station[k]`) were its pose
// b_k `other` instead: the relative motion of the second list recomputed, its sign
// aligned with the first list's (same sign of the scalar part).
std::vector<PairQuats> quats_at(const StationPairs& sp, std::span<const Iso3> b, std::size_t k, const Iso3& other) {
  std::vector<PairQuats> out;
  out.reserve(sp.of_station[k].size());
  for (std::size_t p : sp.of_station[k]) {
    const MotionPair& pair = sp.pairs[p];
    const Eigen::Matrix3d rot_i = pair.i == k ? other.rotation_matrix() : b[pair.i].rotation_matrix();
    const Eigen::Matrix3d rot_j = pair.j == k ? other.rotation_matrix() : b[pair.j].rotation_matrix();
    out.push_back(pairs::pair_with_second_motion(sp.quats[p].a, rot_i, rot_j));
  }
  return out;
}

// A rotation the outliers cannot drag: among the fit of all pairs, each station's
// leave-one-out fit (clean when that station is the only outlier) and the fit of each
// station's own pairs, the determined candidate whose pairs miss least (median over a
// sample of at most kCandidatePairs pairs); then kTrimRounds refits on the better half
// of all pairs, while they stay determined.
std::optional<Eigen::Vector4d> robust_rotation(const StationPairs& sp) {
  const std::size_t m = sp.pairs.size();
  const std::size_t stride = (m + kCandidatePairs - 1) / kCandidatePairs;
  std::optional<Eigen::Vector4d> fit;
  double fit_misfit = 0.0;
  const auto consider = [&](const Gram4& candidate) {
    const auto x = fit_rotation(candidate);
    if (!x || !x->spans()) return;
    std::vector<double> sample;
    for (std::size_t p = 0; p < m; p += stride) sample.push_back(pair_misfit(sp.quats[p], x->x));
    const double misfit = upper_median(sample);
    if (!fit || misfit < fit_misfit) {
      fit = x->x;
      fit_misfit = misfit;
    }
  };
  consider(sp.total.all);
  for (std::size_t k = 0; k < sp.stations(); ++k) {
    lumetra_core::check_interrupt();
    if (sp.of_station[k].empty()) continue;
    consider(sp.total.all - sp.total.own[k]);
    if (sp.of_station[k].size() >= 2) consider(sp.total.own[k]);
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
    const auto refit = fit_rotation(better);
    if (!refit || !refit->spans()) break;
    fit = refit->x;
  }
  return fit;
}

// The stations whose miss under `fit` stays within kReferenceFactor of the median miss
// (or within kTurnFloor), with that median. Stations without pairs are left out.
struct Reference {
  std::vector<bool> members;
  double median_miss = 0.0;
};
Reference rotation_reference(const StationPairs& sp, const Eigen::Vector4d& fit) {
  const std::size_t n = sp.stations();
  std::vector<std::optional<double>> miss(n);
  std::vector<double> misses;
  for (std::size_t k = 0; k < n; ++k) {
    miss[k] = sp.station_miss(k, fit, [](std::size_t) { return true; });
    if (miss[k]) misses.push_back(*miss[k]);
  }
  Reference out{std::vector<bool>(n, false), 0.0};
  if (misses.empty()) return out;
  out.median_miss = upper_median(misses);
  const double limit = std::max(kTurnFloor, kReferenceFactor * out.median_miss);
  for (std::size_t k = 0; k < n; ++k) out.members[k] = miss[k] && *miss[k] <= limit;
  return out;
}

// The stations whose pairs make the rotation's yardstick: those that agree under the
// robust start, less those whose own observation is far noisier than the others'
// (`quiet_reference`; their noise is the larger of their own and of the turn to a second
// pose their view fits as well). Such stations stay where the others alone would not
// determine the yardstick, or would leave a station unjudged that all of them judge (the
// few turned stations of a raster).
std::vector<bool> rotation_yardstick(const StationPairs& sp, std::span<const Iso3> b, const Reference& agreeing,
                                     const OwnNoise& own, std::span<const OwnNoise::Part> parts) {
  if (own.none()) return agreeing.members;
  const Unabsorbed left(parts, agreeing.members);
  std::vector<double> levels;
  for (std::size_t k = 0; k < b.size(); ++k) {
    double level = own.known(k) ? deviation_along(left.covariance(k, parts[k]), Eigen::Vector3d::Zero()) : kInf;
    if (const Iso3* other = own.other_pose(k)) {
      level = std::max(level, log_so3(other->rotation_matrix() * b[k].rotation_matrix().transpose()).norm());
    }
    levels.push_back(level);
  }
  const std::vector<bool> quiet = quiet_reference(agreeing.members, levels, agreeing.median_miss);
  if (quiet == agreeing.members) return quiet;
  const auto fit = fit_rotation(sp.sums(quiet).all);
  if (!fit || !fit->determined() || !keeps_judged(b, agreeing.members, quiet)) return agreeing.members;
  return quiet;
}

struct RotationVerdict {
  std::vector<std::optional<double>> named;  // per station: its miss (radians) when it stands out
  std::vector<bool> judged;                  // per station: whether the others determine it
  double agreement = 0.0;                    // the judged reference stations' median miss, radians
};

// What the rotation check needs of each station beyond its pairs: `seen` its robot
// orientation as its observer saw it and `normals` the normal matrices of its rows (see
// `judge_stations` and `Positions`), which set the leverage; `own` the noise of its
// observation about its turn from the others', and, for a station whose observation
// fits a second pose, the quaternions of its pairs at that pose with the noise about
// its turn there.
struct RotationInputs {
  std::span<const Eigen::Matrix3d> seen;
  std::span<const Mat6> normals;
  std::vector<OwnMiss> own;
  std::vector<std::optional<std::vector<PairQuats>>> other_quats;
  std::vector<OwnMiss> other_own;
};

// Every station against the reference stations' fit without itself, over its pairs
// with reference stations.
std::optional<RotationVerdict> judge_rotations(const StationPairs& sp, const std::vector<bool>& reference,
                                               const GramSums& rp, const Eigen::Vector4d& reference_fit,
                                               const RotationInputs& in) {
  const std::size_t n = sp.stations();
  Mat6 normal = Mat6::Zero();
  for (std::size_t k = 0; k < n; ++k) {
    if (reference[k]) normal += in.normals[k];
  }
  const auto counts = [&](std::size_t other) { return static_cast<bool>(reference[other]); };
  std::vector<Measure> measures(n);
  for (std::size_t k = 0; k < n; ++k) {
    Measure& m = measures[k];
    m.leverage = Normal6(reference[k] ? Mat6(normal - in.normals[k]) : normal).leverage(in.seen[k]);
    if (!(m.leverage <= kMaxLeverage)) continue;
    Eigen::Vector4d yardstick = reference_fit;
    if (reference[k]) {
      const auto fit = fit_rotation(Gram4(rp.all - rp.own[k]));
      if (!fit || !fit->determined()) continue;
      yardstick = fit->x;
    }
    m.miss = sp.station_miss(k, yardstick, counts);
    m.own = in.own[k];
    if (in.other_quats[k]) {
      m.other_miss = sp.station_miss(k, yardstick, counts, *in.other_quats[k]);
      m.other_own = in.other_own[k];
    }
  }
  const std::optional<NoiseScale> scale = noise_scale(measures, reference);
  if (!scale || scale->miss > kReferenceAgreement) return std::nullopt;
  RotationVerdict out{std::vector<std::optional<double>>(n), std::vector<bool>(n), scale->miss};
  for (std::size_t k = 0; k < n; ++k) {
    const Measure& m = measures[k];
    out.judged[k] = m.judged();
    out.named[k] = scale->stands_out(m, kTurnFloor, kTurnFactor, kOwnTurnFactor);
  }
  return out;
}

// ---------------------------------------------------------------------------------
// Translation

// The stations' predicted positions of T: p_k = S_k·t + d_k in the unknowns (t, p), with
// S_k the robot's orientation as the observer saw it and d_k = t_{a,k} − R_T·t_{b,k}
// (see `judge_stations`).
struct Positions {
  // A station's prediction at one pose of its observer: p_k = seen·t + offset.
  struct Prediction {
    Eigen::Matrix3d seen;
    Eigen::Vector3d offset;
  };

  std::span<const Eigen::Matrix3d> seen;
  Eigen::Matrix3d rot_t;
  std::vector<Eigen::Vector3d> offset;  // d_k
  std::vector<Mat6> normal;             // JᵀJ
  std::vector<Vec6> rhs;                // −Jᵀ·d_k
  // Per station whose observation fits a second pose as well, its prediction there.
  std::vector<std::optional<Prediction>> other;

  Positions(std::span<const Iso3> a, std::span<const Iso3> b, std::span<const Eigen::Matrix3d> seen_in,
            const Eigen::Matrix3d& rot_t_in, const Eigen::Matrix3d& rot_x, const OwnNoise& own)
      : seen(seen_in), rot_t(rot_t_in), other(a.size()) {
    for (std::size_t k = 0; k < a.size(); ++k) {
      const Eigen::Matrix3d& r = seen[k];
      const Eigen::Vector3d d = a[k].translation - rot_t * b[k].translation;
      offset.push_back(d);
      normal.push_back(station_normal(r));
      Vec6 g;
      g << -(r.transpose() * d), d;
      rhs.push_back(g);
      if (const Iso3* pose = own.other_pose(k)) {
        other[k] = Prediction{rot_t * pose->rotation_matrix() * rot_x.transpose(),
                              a[k].translation - rot_t * pose->translation};
      }
    }
  }

  Eigen::Vector3d miss_vector(std::size_t k, const Vec6& x) const {
    return seen[k] * x.head<3>() + offset[k] - x.tail<3>();
  }
  double miss(std::size_t k, const Vec6& x) const { return miss_vector(k, x).norm(); }
  // The miss of station k at its second pose.
  Eigen::Vector3d other_miss_vector(std::size_t k, const Vec6& x) const {
    return other[k]->seen * x.head<3>() + other[k]->offset - x.tail<3>();
  }

  // The normal matrix and right-hand side of the `members`' rows.
  std::pair<Mat6, Vec6> sum(const std::vector<bool>& members) const {
    Mat6 n = Mat6::Zero();
    Vec6 g = Vec6::Zero();
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (!members[k]) continue;
      n += normal[k];
      g += rhs[k];
    }
    return {n, g};
  }

  double median_miss(const Vec6& x, const std::vector<bool>& members) const {
    std::vector<double> misses;
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (members[k]) misses.push_back(miss(k, x));
    }
    return upper_median(misses);
  }
};

// A fit of (t, p) that a few wrong stations cannot drag. The misses that rank the fits
// are those of the `informative` stations, which the others determine: a station that
// alone carries a direction of the fit is matched by it whatever its error, so it takes
// part in every fit and ranks none. Among the fit of all usable stations and each
// informative one's leave-one-out fit, the one whose informative stations miss least
// (median); then kTrimRounds refits on the better half of the informative stations
// (with the others), grown in order of their misses until it determines the fit.
std::optional<Vec6> robust_positions(const Positions& pos, const std::vector<bool>& usable,
                                     const std::vector<bool>& informative) {
  const std::size_t n = usable.size();
  std::optional<Vec6> fit;
  double fit_miss = 0.0;
  const auto consider = [&](const std::optional<Vec6>& x) {
    if (!x) return;
    const double m = pos.median_miss(*x, informative);
    if (!fit || m < fit_miss) {
      fit = x;
      fit_miss = m;
    }
  };
  const auto [normal_all, rhs_all] = pos.sum(usable);
  consider(Normal6(normal_all).solve(rhs_all));
  for (std::size_t k = 0; k < n; ++k) {
    if (informative[k]) consider(Normal6(Mat6(normal_all - pos.normal[k])).solve(Vec6(rhs_all - pos.rhs[k])));
  }
  if (!fit) return std::nullopt;
  for (int round = 0; round < kTrimRounds; ++round) {
    std::vector<std::pair<double, std::size_t>> ranked;
    Mat6 normal = Mat6::Zero();
    Vec6 rhs = Vec6::Zero();
    for (std::size_t k = 0; k < n; ++k) {
      if (informative[k]) {
        ranked.emplace_back(pos.miss(k, *fit), k);
      } else if (usable[k]) {
        normal += pos.normal[k];
        rhs += pos.rhs[k];
      }
    }
    std::sort(ranked.begin(), ranked.end());
    std::optional<Vec6> refit;
    for (std::size_t r = 0; r < ranked.size() && !refit; ++r) {
      const std::size_t k = ranked[r].second;
      normal += pos.normal[k];
      rhs += pos.rhs[k];
      if (2 * (r + 1) >= ranked.size()) refit = Normal6(normal).solve(rhs);
    }
    if (!refit) break;
    fit = refit;
  }
  return fit;
}

// Per station its translation miss (metres) when it stands out; empty when no clean
// majority agrees. Only the stations whose rotation the others determine
// (`determined`) are judged.
std::optional<std::vector<std::optional<double>>> judge_translations(const Positions& pos,
                                                                     const std::vector<bool>& usable,
                                                                     const std::vector<bool>& determined,
                                                                     double rows_noise, const OwnNoise& own) {
  const std::size_t n = usable.size();
  std::vector<bool> informative(n);
  for (std::size_t k = 0; k < n; ++k) informative[k] = usable[k] && determined[k];
  if (count(informative) < kMinScaleStations) return std::nullopt;
  const std::optional<Vec6> start = robust_positions(pos, usable, informative);
  if (!start) return std::nullopt;
  // The reference: the informative stations within kReferenceFactor of their median miss
  // (or within the floor), and the usable stations that no others determine.
  std::vector<bool> reference(n, false);
  {
    const double limit = std::max(kShiftFloor, kReferenceFactor * pos.median_miss(*start, informative));
    for (std::size_t k = 0; k < n; ++k) {
      reference[k] = informative[k] ? pos.miss(k, *start) <= limit : usable[k];
    }
  }
  if (!clean_majority(reference)) return std::nullopt;
  const Eigen::Vector3d start_t = start->head<3>();
  std::vector<OwnNoise::Part> parts;
  for (std::size_t k = 0; k < n; ++k) parts.push_back(own.shift(k, pos.rot_t.transpose() * pos.seen[k], start_t));
  const Unabsorbed left(parts, reference);
  // The noise of station k's own observation about its miss (T's frame), with its
  // observer at `seen` and X's translation `t`.
  const auto own_about = [&](std::size_t k, const Eigen::Matrix3d& seen, const Eigen::Vector3d& t,
                             const Eigen::Vector3d& miss) {
    return own_noise_about(own, left, k, own.shift(k, pos.rot_t.transpose() * seen, t), pos.rot_t.transpose() * miss);
  };
  const auto [normal, rhs] = pos.sum(reference);
  std::vector<Measure> measures(n);
  for (std::size_t k = 0; k < n; ++k) {
    const Normal6 others(reference[k] ? Mat6(normal - pos.normal[k]) : normal);
    Measure& m = measures[k];
    m.leverage = others.leverage(pos.seen[k]);
    if (!determined[k] || !(m.leverage <= kMaxLeverage)) continue;
    const std::optional<Vec6> yardstick = others.solve(reference[k] ? Vec6(rhs - pos.rhs[k]) : rhs);
    if (!yardstick) continue;
    const Eigen::Vector3d t = yardstick->head<3>();
    const Eigen::Vector3d miss = pos.miss_vector(k, *yardstick);
    m.miss = miss.norm();
    m.own = own_about(k, pos.seen[k], t, miss);
    if (pos.other[k]) {
      const Eigen::Vector3d other_miss = pos.other_miss_vector(k, *yardstick);
      m.other_miss = other_miss.norm();
      m.other_own = own_about(k, pos.other[k]->seen, t, other_miss);
    }
  }
  // Every usable station counts for the scale, not only the reference: at a few
  // stations the reference leaves out the largest valid misses, and the median is
  // robust to the minority that is wrong.
  std::optional<NoiseScale> scale = noise_scale(measures, usable);
  if (!scale) return std::nullopt;
  scale->rows = rows_noise;
  std::vector<std::optional<double>> named(n);
  for (std::size_t k = 0; k < n; ++k) {
    const Measure& m = measures[k];
    named[k] = scale->stands_out(m, kShiftFloor, kShiftFactor, kOwnShiftFactor);
  }
  return named;
}

}  // namespace

StationVerdict judge_stations(std::span<const Iso3> a, std::span<const Iso3> b, std::span<const MotionPair> pairs,
                              std::span<const PairQuats> quats, std::span<const StationNoise> b_noise) {
  const std::size_t n = a.size();
  if (n < kJudgeMinStations) return {};
  const StationPairs sp(n, pairs, quats);
  const std::optional<Eigen::Vector4d> start = robust_rotation(sp);
  if (!start) return {};
  const OwnNoise own(b_noise);
  const Reference agreeing = rotation_reference(sp, *start);
  if (!clean_majority(agreeing.members)) return {};
  std::vector<OwnNoise::Part> turn_parts;
  for (std::size_t k = 0; k < n; ++k) turn_parts.push_back(own.turn(k, b[k].rotation_matrix()));
  const std::vector<bool> reference = rotation_yardstick(sp, b, agreeing, own, turn_parts);
  const GramSums rp = sp.sums(reference);
  const auto reference_fit = fit_rotation(rp.all);
  if (!reference_fit || !reference_fit->spans()) return {};

  // The rotation of T that the reference stations agree on (their chordal mean), and
  // each station's robot orientation as its observer saw it, S_k = R_T·R_{b,k}·R_Xᵀ: the
  // rows of both problems take it, so that the robot's own rotation noise, which also
  // moves the position a station predicts (by the noise times the lever from the
  // flange), cannot pass for a rotation that determines the fit.
  const Eigen::Matrix3d rot_x = lumetra_core::quat_to_matrix(reference_fit->x);
  Eigen::Matrix3d sum = Eigen::Matrix3d::Zero();
  for (std::size_t k = 0; k < n; ++k) {
    if (reference[k]) sum += a[k].rotation_matrix() * rot_x * b[k].rotation_matrix().transpose();
  }
  const auto rot_t = lumetra_linear::math::project_to_so3(sum);
  if (!rot_t) return {};
  std::vector<Eigen::Matrix3d> seen;
  seen.reserve(n);
  for (const Iso3& pose : b) seen.push_back(*rot_t * pose.rotation_matrix() * rot_x.transpose());

  const Positions positions(a, b, seen, *rot_t, rot_x, own);

  RotationInputs inputs{seen, positions.normal, std::vector<OwnMiss>(n),
                        std::vector<std::optional<std::vector<PairQuats>>>(n), std::vector<OwnMiss>(n)};
  // Each station's own noise about its turn (b's frame) from the rotation of T that the
  // reference agrees on (under the reference's X), at its pose and at its second pose.
  const Unabsorbed turn_left(turn_parts, reference);
  const auto own_about = [&](std::size_t k, const Iso3& pose) {
    const Eigen::Matrix3d rot_b = pose.rotation_matrix();
    const Eigen::Vector3d turn = log_so3(a[k].rotation_matrix() * rot_x * rot_b.transpose() * rot_t->transpose());
    return own_noise_about(own, turn_left, k, own.turn(k, rot_b), rot_t->transpose() * turn);
  };

  for (std::size_t k = 0; k < n; ++k) {
    inputs.own[k] = own_about(k, b[k]);
    if (const Iso3* other = own.other_pose(k)) {
      inputs.other_quats[k] = quats_at(sp, b, k, *other);
      inputs.other_own[k] = own_about(k, *other);
    }
  }

  const std::optional<RotationVerdict> rotation = judge_rotations(sp, reference, rp, reference_fit->x, inputs);
  if (!rotation) return {};
  std::vector<bool> usable(n);
  for (std::size_t k = 0; k < n; ++k) usable[k] = !rotation->named[k];
  // The rows S_k of the position problem carry the rotation noise, which moves a
  // station's prediction by that angle times the distance between observer and target:
  // the yardstick of a station that leans on few others (a large leverage) picks that
  // up, beyond the noise of the positions that the scale shows. The agreement is the
  // angle between two stations' rotations; one station carries about half of it.
  std::vector<double> distances;
  for (const Iso3& pose : b) distances.push_back(pose.translation.norm());
  const double rows_noise = 0.5 * rotation->agreement * upper_median(distances);
  const auto translation = judge_translations(positions, usable, rotation->judged, rows_noise, own);

  StationVerdict out;
  out.rotation_agreement = rotation->agreement;
  for (std::size_t k = 0; k < n; ++k) {
    const std::optional<double>& turn = rotation->named[k];
    const std::optional<double> shift = translation ? (*translation)[k] : std::nullopt;
    if (!turn && !shift) continue;
    out.stations.push_back(StationMiss{k, turn ? std::optional<double>(*turn / kDeg) : std::nullopt,
                                       shift ? std::optional<double>(*shift * 1e3) : std::nullopt});
  }
  return out;
}

}  // namespace lumetra_linear::handeye
