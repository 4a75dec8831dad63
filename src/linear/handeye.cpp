#include "linear/handeye.hpp"

#include <cmath>
#include <numbers>
#include <optional>
#include <span>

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

// The null vector of the stacked rows of q_A ⊗ q = q ⊗ q_B, that is L(q_A) − R(q_B)
// acting on q = (w, x, y, z), four rows per pair; empty when the decomposition fails.
std::optional<RotationSolve> solve_rotation(std::span<const PairQuats> quats) {
  const auto m = static_cast<Eigen::Index>(quats.size());
  Eigen::MatrixXd stacked(4 * m, 4);
  for (Eigen::Index k = 0; k < m; ++k) {
    const PairQuats& q = quats[static_cast<std::size_t>(k)];
    const double aw = q.a[3], ax = q.a[0], ay = q.a[1], az = q.a[2];
    const double bw = q.b[3], bx = q.b[0], by = q.b[1], bz = q.b[2];
    stacked.row(4 * k + 0) << aw - bw, bx - ax, by - ay, bz - az;
    stacked.row(4 * k + 1) << ax - bx, aw - bw, -(az + bz), ay + by;
    stacked.row(4 * k + 2) << ay - by, az + bz, aw - bw, -(ax + bx);
    stacked.row(4 * k + 3) << az - bz, -(ay + by), ax + bx, aw - bw;
  }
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
      pairs.push_back(MotionPair{motion_a->first, motion_b->first, motion_a->second, motion_b->second});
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
  const std::optional<RotationSolve> rotation = solve_rotation(align_pair_signs(pairs));
  if (!rotation) return std::unexpected(Error::singular());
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
