#include "linear/rig_views.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <set>
#include <utility>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include "core/interrupt.hpp"
#include "core/linalg.hpp"

namespace lumetra_linear::extrinsics {

namespace {

using lumetra_core::Iso3;
using lumetra_core::linalg::cross_matrix;
using lumetra_linear::error::StationMiss;
using lumetra_linear::error::ViewsDisagree;
using lumetra_linear::handeye::log_so3;
using lumetra_core::linalg::upper_median;
using Mat6 = Eigen::Matrix<double, 6, 6>;
using Vec6 = Eigen::Matrix<double, 6, 1>;
using Loading = Eigen::Matrix<double, 6, Eigen::Dynamic>;

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Two views' estimates agree when their difference is within kAgree of its noise
// (normalised as d_v is), or within both floors. Under the noise model a valid pair's
// difference reaches 8 in fewer than one pair of 10¹⁰.
constexpr double kAgree = 8.0;
// A view stands out beyond kFactor times the reference views' median normalised miss (the
// noise the model does not hold), and beyond kMinLimit, and by more than kTurnFloor in
// rotation or kShiftFloor in translation. Measured with the misses printed from the judge
// on the valid rigs of bench/rig_view_judge.py part 1 (2–6 cameras, pinhole and tilted,
// 0.1–1 px, far views and views that see a corner of the target, on robots too; three
// runs a cell): the median normalised miss is 1.7–3.2 (2.3 under the model), the
// largest 4.7, half the limit; the misses themselves reach 5.7° and 90 mm where a
// view's noise allows it (a corner at 1 px).
// The floors keep views of exact pixels, whose noise is at rounding level, from being
// named for misses no use of the rig would notice. At 0.2 px, 15 views, two views 1°
// apart exchanged, or a view 1° off, are named in 17–18 runs of 20, from 2° in all.
constexpr double kFactor = 4.0;
constexpr double kMinLimit = 8.0;
constexpr double kTurnFloor = 0.5 * kDeg;
constexpr double kShiftFloor = 0.005;  // metres
// A camera is judged from this many views shared with the reference camera on. Fewer views
// calibrate a camera too loosely for its linearised noise to hold its error: on synthetic
// rigs with 3 or 4 views of a camera (0.5–2 px) its own focal length came out 15 % to 99 %
// off, its views then disagreeing by degrees, as a camera out of order would.
constexpr std::size_t kMinViews = 5;
// The reference views' median miss is the scale from this many views on.
constexpr std::size_t kMinScaleViews = 3;
// Rounds of the weighted mean, each relinearised at the last.
constexpr int kFitRounds = 3;

// ξ of `pose` at `at`: [log(R·R_atᵀ); t − t_at] (the perturbation on the left).
Vec6 difference(const Iso3& pose, const Iso3& at) {
  Vec6 out;
  out << log_so3(pose.rotation_matrix() * at.rotation_matrix().transpose()), pose.translation - at.translation;
  return out;
}

// `at` moved by ξ = x.
Iso3 moved(const Iso3& at, const Vec6& x) {
  const double angle = x.head<3>().norm();
  const Eigen::Matrix3d turn = angle > 0.0 ? Eigen::AngleAxisd(angle, x.head<3>() / angle).toRotationMatrix()
                                           : Eigen::Matrix3d::Identity();
  return Iso3::from_matrix_translation(turn * at.rotation_matrix(), at.translation + x.tail<3>());
}

// √(mᵀ·C⁻¹·m); infinite when C is not positive definite.
double normalised(const Vec6& m, const Mat6& c) {
  const Eigen::LLT<Mat6> llt(c);
  if (llt.info() != Eigen::Success) return kInf;
  const double d = std::sqrt(std::max(0.0, m.dot(llt.solve(m))));
  return std::isfinite(d) ? d : kInf;
}

// One view's estimate of the camera's pose in the rig, E = T_r·T_c⁻¹, at each pair of the
// two cameras' poses of the view (the first from their poses, the others with a second
// pose that a view fits as well), with its noise.
struct Estimate {
  std::size_t view = 0;
  std::vector<Iso3> poses;
  Mat6 own;          // S_v
  Mat6 information;  // S_v⁻¹
  Loading shared;    // [J_r·G_r, J_c·G_c]
};

// The loading `g` widened to `cols` columns (zeros beyond its own).
Loading padded(const Eigen::Matrix<double, 6, Eigen::Dynamic>& g, Eigen::Index cols) {
  Loading out = Loading::Zero(6, cols);
  out.leftCols(std::min(cols, g.cols())) = g.leftCols(std::min(cols, g.cols()));
  return out;
}

// E_v with its noise, from the reference camera's and the camera's poses and noises;
// `ref_cols` and `cam_cols` are the widths of the two cameras' shared loadings. Empty
// when either pose's noise is unbounded or E's own noise is not positive definite.
std::optional<Estimate> estimate_of(std::size_t view, const Iso3& ref_pose, const Iso3& cam_pose,
                                    const handeye::ObservationNoise& ref_noise,
                                    const handeye::ObservationNoise& cam_noise, Eigen::Index ref_cols,
                                    Eigen::Index cam_cols) {
  Estimate out;
  out.view = view;
  const Iso3 e = ref_pose * cam_pose.inverse();
  const Eigen::Matrix3d r_e = e.rotation_matrix();
  const Eigen::Matrix3d lever = cross_matrix(r_e * cam_pose.translation);
  Mat6 j_ref = Mat6::Identity();
  j_ref.bottomLeftCorner<3, 3>() = lever;
  Mat6 j_cam = Mat6::Zero();
  j_cam.topLeftCorner<3, 3>() = -r_e;
  j_cam.bottomLeftCorner<3, 3>() = -lever * r_e;
  j_cam.bottomRightCorner<3, 3>() = -r_e;
  out.own = j_ref * ref_noise.covariance * j_ref.transpose() + j_cam * cam_noise.covariance * j_cam.transpose();
  out.own = 0.5 * (out.own + out.own.transpose());
  const Eigen::LLT<Mat6> llt(out.own);
  if (llt.info() != Eigen::Success) return std::nullopt;
  out.information = llt.solve(Mat6::Identity());
  if (!out.information.allFinite()) return std::nullopt;
  out.shared.resize(6, ref_cols + cam_cols);
  out.shared << j_ref * padded(ref_noise.shared, ref_cols), j_cam * padded(cam_noise.shared, cam_cols);
  if (!out.shared.allFinite()) out.shared.setZero();
  std::vector<Iso3> refs{ref_pose};
  if (ref_noise.other_pose) refs.push_back(*ref_noise.other_pose);
  std::vector<Iso3> cams{cam_pose};
  if (cam_noise.other_pose) cams.push_back(*cam_noise.other_pose);
  for (const Iso3& r : refs) {
    for (const Iso3& c : cams) out.poses.push_back(r * c.inverse());
  }
  return out;
}

// How far a view's estimate misses a pose of the camera in the rig: normalised by the
// noise, in rotation (radians) and in translation (metres).
struct Miss {
  double d = kInf;
  double turn = kInf;
  double shift = kInf;
  bool beyond_floors() const { return turn > kTurnFloor || shift > kShiftFloor; }
};

// The smallest miss of the view's estimates at `at` (by d), the miss having covariance `c`.
Miss miss_at(const Estimate& v, const Iso3& at, const Mat6& c) {
  Miss best;
  for (const Iso3& pose : v.poses) {
    const Vec6 m = difference(pose, at);
    const Miss here{normalised(m, c), m.head<3>().norm(), m.tail<3>().norm()};
    if (here.d < best.d) best = here;
  }
  return best;
}

// Whether view w agrees with the estimate of view u (its first pose): within kAgree of
// their noise at one of w's poses, or within both floors.
bool agrees(const Estimate& w, const Estimate& u) {
  const Loading g = w.shared - u.shared;
  const Mat6 c = w.own + u.own + g * g.transpose();
  const Miss m = miss_at(w, u.poses.front(), c);
  return m.d <= kAgree || !m.beyond_floors();
}

// The reference views: those that agree with the view's estimate that most views agree
// with (ties: the first).
std::vector<bool> reference_views(const std::vector<Estimate>& views) {
  std::vector<bool> best;
  std::size_t best_count = 0;
  for (const Estimate& u : views) {
    std::vector<bool> members;
    std::size_t count = 0;
    for (const Estimate& w : views) {
      members.push_back(&w == &u || agrees(w, u));
      count += members.back() ? 1 : 0;
    }
    if (count > best_count) {
      best = std::move(members);
      best_count = count;
    }
  }
  return best;
}

// The information-weighted mean of the reference views' estimates (their first poses),
// relinearised kFitRounds times from `start`.
Iso3 weighted_mean(const std::vector<Estimate>& views, const std::vector<bool>& reference, Iso3 start) {
  for (int round = 0; round < kFitRounds; ++round) {
    Mat6 n = Mat6::Zero();
    Vec6 g = Vec6::Zero();
    for (std::size_t k = 0; k < views.size(); ++k) {
      if (!reference[k]) continue;
      n += views[k].information;
      g += views[k].information * difference(views[k].poses.front(), start);
    }
    const Vec6 x = n.ldlt().solve(g);
    if (!x.allFinite()) break;
    start = moved(start, x);
  }
  return start;
}

// Each view's miss against the reference views' mean without itself (see rig_views.hpp).
std::vector<Miss> leave_one_out_misses(const std::vector<Estimate>& views, const std::vector<bool>& reference,
                                       const Iso3& mean) {
  const Eigen::Index cols = views.front().shared.cols();
  Mat6 n = Mat6::Zero();
  Vec6 g = Vec6::Zero();
  Loading weighted = Loading::Zero(6, cols);
  std::vector<Vec6> deltas;
  for (std::size_t k = 0; k < views.size(); ++k) {
    deltas.push_back(difference(views[k].poses.front(), mean));
    if (!reference[k]) continue;
    n += views[k].information;
    g += views[k].information * deltas[k];
    weighted += views[k].information * views[k].shared;
  }
  std::vector<Miss> out(views.size());
  for (std::size_t k = 0; k < views.size(); ++k) {
    Mat6 n_k = n;
    Vec6 g_k = g;
    Loading weighted_k = weighted;
    if (reference[k]) {
      n_k -= views[k].information;
      g_k -= views[k].information * deltas[k];
      weighted_k -= views[k].information * views[k].shared;
    }
    const Eigen::LDLT<Mat6> others(n_k);
    if (others.info() != Eigen::Success) continue;
    const Mat6 fit_covariance = others.solve(Mat6::Identity());
    const Vec6 x = others.solve(g_k);
    if (!x.allFinite() || !fit_covariance.allFinite()) continue;
    const Loading left = views[k].shared - fit_covariance * weighted_k;
    out[k] = miss_at(views[k], moved(mean, x), views[k].own + fit_covariance + left * left.transpose());
  }
  return out;
}

// One camera's views judged against the reference camera's: its verdict, and the views
// judged.
struct CameraJudgement {
  std::vector<std::size_t> judged;
  std::optional<ViewsDisagree> verdict;
};

CameraJudgement judge_camera(const std::vector<Estimate>& views, std::size_t camera) {
  CameraJudgement out;
  if (views.size() < kMinViews) return out;
  for (const Estimate& v : views) out.judged.push_back(v.view);
  const std::vector<bool> reference = reference_views(views);
  const auto agreeing = static_cast<std::size_t>(std::count(reference.begin(), reference.end(), true));
  if (2 * agreeing <= views.size()) {
    out.verdict = ViewsDisagree{camera, false, {}, views.size(), agreeing};
    return out;
  }
  std::size_t first = 0;
  while (!reference[first]) ++first;
  const Iso3 mean = weighted_mean(views, reference, views[first].poses.front());
  const std::vector<Miss> misses = leave_one_out_misses(views, reference, mean);
  std::vector<double> scale;
  for (std::size_t k = 0; k < views.size(); ++k) {
    if (reference[k] && std::isfinite(misses[k].d)) scale.push_back(misses[k].d);
  }
  const double limit = std::max(kMinLimit, scale.size() >= kMinScaleViews ? kFactor * upper_median(scale) : 0.0);
  std::vector<StationMiss> named;
  for (std::size_t k = 0; k < views.size(); ++k) {
    const Miss& m = misses[k];
    if (!(std::isfinite(m.d) && m.d > limit && m.beyond_floors())) continue;
    named.push_back(StationMiss{views[k].view, m.turn > kTurnFloor ? std::optional(m.turn / kDeg) : std::nullopt,
                                m.shift > kShiftFloor ? std::optional(m.shift * 1e3) : std::nullopt});
  }
  if (!named.empty()) out.verdict = ViewsDisagree{camera, false, std::move(named), views.size(), agreeing};
  return out;
}

// The views camera c shares with the reference camera whose noise is bounded, as
// estimates of c's pose in the rig.
std::vector<Estimate> camera_estimates(const std::vector<std::vector<std::optional<Iso3>>>& poses, std::size_t ref,
                                       std::size_t c, const PerViewNoise& noise) {
  const auto widest = [&](std::size_t camera) {
    Eigen::Index cols = 0;
    for (const auto& row : noise) {
      if (camera < row.size() && row[camera]) cols = std::max(cols, row[camera]->shared.cols());
    }
    return cols;
  };
  const Eigen::Index ref_cols = widest(ref);
  const Eigen::Index cam_cols = widest(c);
  std::vector<Estimate> out;
  for (std::size_t v = 0; v < poses.size() && v < noise.size(); ++v) {
    const auto& row = poses[v];
    const auto& noise_row = noise[v];
    if (!row[ref] || !row[c] || ref >= noise_row.size() || c >= noise_row.size()) continue;
    if (!noise_row[ref] || !noise_row[c]) continue;
    if (auto e = estimate_of(v, *row[ref], *row[c], *noise_row[ref], *noise_row[c], ref_cols, cam_cols)) {
      out.push_back(std::move(*e));
    }
  }
  return out;
}

// The reference camera's verdict where every other camera judged (two or more) disagrees
// with it alike: all of them out of order, or every view they name named by each of them
// that judged it (and by two at least).
std::optional<ViewsDisagree> reference_verdict(const std::vector<CameraJudgement>& cameras, std::size_t ref) {
  std::vector<const CameraJudgement*> judged;
  for (const CameraJudgement& c : cameras) {
    if (!c.judged.empty()) judged.push_back(&c);
  }
  if (judged.size() < 2) return std::nullopt;
  for (const CameraJudgement* c : judged) {
    if (!c->verdict) return std::nullopt;
  }
  const auto out_of_order = [](const CameraJudgement* c) { return c->verdict->views.empty(); };
  if (std::all_of(judged.begin(), judged.end(), out_of_order)) return ViewsDisagree{ref, true, {}, 0, 0};
  if (std::any_of(judged.begin(), judged.end(), out_of_order)) return std::nullopt;
  std::vector<StationMiss> views;
  std::set<std::size_t> seen;
  for (const CameraJudgement* c : judged) {
    for (const StationMiss& miss : c->verdict->views) {
      std::size_t naming = 0;
      for (const CameraJudgement* other : judged) {
        const bool saw = std::find(other->judged.begin(), other->judged.end(), miss.station) != other->judged.end();
        const auto& named = other->verdict->views;
        const bool names = std::any_of(named.begin(), named.end(), [&](const StationMiss& s) {
          return s.station == miss.station;
        });
        if (saw && !names) return std::nullopt;
        naming += names ? 1 : 0;
      }
      if (naming < 2) return std::nullopt;
      if (seen.insert(miss.station).second) views.push_back(miss);
    }
  }
  std::sort(views.begin(), views.end(),
            [](const StationMiss& a, const StationMiss& b) { return a.station < b.station; });
  return ViewsDisagree{ref, true, std::move(views), 0, 0};
}

}  // namespace

std::optional<ViewsDisagree> judge_rig_views(const std::vector<std::vector<std::optional<Iso3>>>& cam_se3_target,
                                             std::size_t ref_cam_idx, const PerViewNoise& noise) {
  if (cam_se3_target.empty()) return std::nullopt;
  const std::size_t num_cameras = cam_se3_target.front().size();
  std::vector<CameraJudgement> cameras;
  for (std::size_t c = 0; c < num_cameras; ++c) {
    if (c == ref_cam_idx) continue;
    lumetra_core::check_interrupt();
    cameras.push_back(judge_camera(camera_estimates(cam_se3_target, ref_cam_idx, c, noise), c));
  }
  if (auto reference = reference_verdict(cameras, ref_cam_idx)) return reference;
  for (CameraJudgement& c : cameras) {
    if (c.verdict) return std::move(c.verdict);
  }
  return std::nullopt;
}

}  // namespace lumetra_linear::extrinsics
