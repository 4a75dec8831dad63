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
#include "linear/math.hpp"

namespace lumetra_linear::handeye {

namespace {

using lumetra_core::Iso3;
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

std::size_t count(const std::vector<bool>& flags) {
  return static_cast<std::size_t>(std::count(flags.begin(), flags.end(), true));
}

bool clean_majority(const std::vector<bool>& reference) {
  const std::size_t c = count(reference);
  return c >= kMinReference && 2 * c > reference.size();
}

// One station's verdict in one problem: its miss, and whether the others determine
// it (finite leverage within kMaxLeverage).
struct Measure {
  std::optional<double> miss;
  double leverage = kInf;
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

  // The miss beyond which a station stands out: `factor` times the scale, widened by
  // √((1 + h_k) / (1 + h)) where its leverage h_k exceeds the scale's h, and by the
  // rows' noise that its leverage reaches.
  double limit(const Measure& m, double factor) const {
    const double widening = std::max(1.0, (1.0 + m.leverage) / (1.0 + leverage));
    return factor * std::sqrt(miss * miss * widening + m.leverage * rows * rows);
  }
};

// The noise scale of the judged stations among `counts`; empty with fewer than
// kMinScaleStations.
std::optional<NoiseScale> noise_scale(const std::vector<Measure>& measures, const std::vector<bool>& counts) {
  std::vector<double> misses;
  double leverage = 0.0;
  for (std::size_t k = 0; k < measures.size(); ++k) {
    if (!counts[k] || !measures[k].judged()) continue;
    misses.push_back(*measures[k].miss);
    leverage = std::max(leverage, measures[k].leverage);
  }
  if (misses.size() < kMinScaleStations) return std::nullopt;
  return NoiseScale{upper_median(misses), leverage, 0.0};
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
// (or within kTurnFloor). Stations without pairs are left out.
std::vector<bool> rotation_reference(const StationPairs& sp, const Eigen::Vector4d& fit) {
  const std::size_t n = sp.stations();
  std::vector<std::optional<double>> miss(n);
  std::vector<double> misses;
  for (std::size_t k = 0; k < n; ++k) {
    miss[k] = sp.station_miss(k, fit, [](std::size_t) { return true; });
    if (miss[k]) misses.push_back(*miss[k]);
  }
  std::vector<bool> reference(n, false);
  if (misses.empty()) return reference;
  const double limit = std::max(kTurnFloor, kReferenceFactor * upper_median(misses));
  for (std::size_t k = 0; k < n; ++k) reference[k] = miss[k] && *miss[k] <= limit;
  return reference;
}

struct RotationVerdict {
  std::vector<std::optional<double>> named;  // per station: its miss (radians) when it stands out
  std::vector<bool> judged;                  // per station: whether the others determine it
  double agreement = 0.0;                    // the judged reference stations' median miss, radians
};

// Every station against the reference stations' fit without itself, over its pairs
// with reference stations. `seen` holds each station's robot orientation as its
// observer saw it and `normals` the normal matrices of its rows (see `judge_stations`
// and `Positions`), which set the leverage.
std::optional<RotationVerdict> judge_rotations(const StationPairs& sp, const std::vector<bool>& reference,
                                               const GramSums& rp, const Eigen::Vector4d& reference_fit,
                                               std::span<const Eigen::Matrix3d> seen,
                                               std::span<const Mat6> normals) {
  const std::size_t n = sp.stations();
  Mat6 normal = Mat6::Zero();
  for (std::size_t k = 0; k < n; ++k) {
    if (reference[k]) normal += normals[k];
  }
  std::vector<Measure> measures(n);
  for (std::size_t k = 0; k < n; ++k) {
    Measure& m = measures[k];
    m.leverage = Normal6(reference[k] ? Mat6(normal - normals[k]) : normal).leverage(seen[k]);
    if (!(m.leverage <= kMaxLeverage)) continue;
    Eigen::Vector4d yardstick = reference_fit;
    if (reference[k]) {
      const auto fit = fit_rotation(Gram4(rp.all - rp.own[k]));
      if (!fit || !fit->determined()) continue;
      yardstick = fit->x;
    }
    m.miss = sp.station_miss(k, yardstick, [&](std::size_t other) { return static_cast<bool>(reference[other]); });
  }
  const std::optional<NoiseScale> scale = noise_scale(measures, reference);
  if (!scale || scale->miss > kReferenceAgreement) return std::nullopt;
  RotationVerdict out{std::vector<std::optional<double>>(n), std::vector<bool>(n), scale->miss};
  for (std::size_t k = 0; k < n; ++k) {
    const Measure& m = measures[k];
    out.judged[k] = m.judged();
    if (m.judged() && *m.miss > kTurnFloor && *m.miss > scale->limit(m, kTurnFactor)) out.named[k] = *m.miss;
  }
  return out;
}

// ---------------------------------------------------------------------------------
// Translation

// The stations' predicted positions of T: p_k = S_k·t + d_k in the unknowns (t, p), with
// S_k the robot's orientation as the observer saw it and d_k = t_{a,k} − R_T·t_{b,k}
// (see `judge_stations`).
struct Positions {
  std::span<const Eigen::Matrix3d> seen;
  std::vector<Eigen::Vector3d> offset;  // d_k
  std::vector<Mat6> normal;             // JᵀJ
  std::vector<Vec6> rhs;                // −Jᵀ·d_k

  Positions(std::span<const Iso3> a, std::span<const Iso3> b, std::span<const Eigen::Matrix3d> seen_in,
            const Eigen::Matrix3d& rot_t)
      : seen(seen_in) {
    for (std::size_t k = 0; k < a.size(); ++k) {
      const Eigen::Matrix3d& r = seen[k];
      const Eigen::Vector3d d = a[k].translation - rot_t * b[k].translation;
      offset.push_back(d);
      normal.push_back(station_normal(r));
      Vec6 g;
      g << -(r.transpose() * d), d;
      rhs.push_back(g);
    }
  }

  double miss(std::size_t k, const Vec6& x) const {
    return (seen[k] * x.head<3>() + offset[k] - x.tail<3>()).norm();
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
                                                                     double rows_noise) {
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
  const auto [normal, rhs] = pos.sum(reference);
  std::vector<Measure> measures(n);
  for (std::size_t k = 0; k < n; ++k) {
    const Normal6 others(reference[k] ? Mat6(normal - pos.normal[k]) : normal);
    Measure& m = measures[k];
    m.leverage = others.leverage(pos.seen[k]);
    if (!determined[k] || !(m.leverage <= kMaxLeverage)) continue;
    const std::optional<Vec6> yardstick = others.solve(reference[k] ? Vec6(rhs - pos.rhs[k]) : rhs);
    if (yardstick) m.miss = pos.miss(k, *yardstick);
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
    if (m.judged() && *m.miss > kShiftFloor && *m.miss > scale->limit(m, kShiftFactor)) named[k] = *m.miss;
  }
  return named;
}

}  // namespace

StationVerdict judge_stations(std::span<const Iso3> a, std::span<const Iso3> b, std::span<const MotionPair> pairs,
                              std::span<const PairQuats> quats) {
  const std::size_t n = a.size();
  if (n < kJudgeMinStations) return {};
  const StationPairs sp(n, pairs, quats);
  const std::optional<Eigen::Vector4d> start = robust_rotation(sp);
  if (!start) return {};
  const std::vector<bool> reference = rotation_reference(sp, *start);
  if (!clean_majority(reference)) return {};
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

  const Positions positions(a, b, seen, *rot_t);

  const std::optional<RotationVerdict> rotation =
      judge_rotations(sp, reference, rp, reference_fit->x, seen, positions.normal);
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
  const auto translation = judge_translations(positions, usable, rotation->judged, rows_noise);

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
