#include "optim/problems/pose_noise.hpp"

#include <cmath>
#include <type_traits>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/SVD>

#include "core/fault.hpp"
#include "core/linalg.hpp"
#include "optim/problems/mirror_pose.hpp"

namespace lumetra_optim::problems {

namespace {

using lumetra_core::Iso3;
using lumetra_core::linalg::cross_matrix;
using Vec6 = Eigen::Matrix<double, 6, 1>;

// The pose's six directions.
constexpr std::size_t kPoseDof = 6;
// An information matrix whose smallest eigenvalue is below this fraction of its largest
// leaves a direction of the pose unfixed.
constexpr double kUnfixed = 1e-12;
// Directions of the cameras' parameters (each scaled to unit information) that the views
// fix less than this fraction as well as the best one are left out of their covariance:
// there the calibration is held by a few views and far from linear in its noise (a
// camera calibrated from a raster of one orientation and a few turned views reaches
// 1e-6 of its best direction, one from varied orientations 1e-3 or more), and the error
// it leaves in the views shows in the stations' misses themselves.
constexpr double kBarelyFixed = 1e-4;

std::optional<PoseCovariance> covariance_of(const ViewPoseRows& rows) {
  if (rows.rows() <= kPoseDof) return std::nullopt;
  const Eigen::SelfAdjointEigenSolver<PoseCovariance> eig(rows.information());
  if (eig.info() != Eigen::Success) return std::nullopt;
  const auto& values = eig.eigenvalues();  // ascending
  if (!(values[0] > kUnfixed * values[5]) || !std::isfinite(values[5])) return std::nullopt;
  const double scatter = rows.weighted_squares() / static_cast<double>(rows.rows() - kPoseDof);
  const PoseCovariance out =
      scatter * eig.eigenvectors() * values.cwiseInverse().asDiagonal() * eig.eigenvectors().transpose();
  if (!out.allFinite()) return std::nullopt;
  return out;
}

// The second pose that a view at `pose` fits as well: its mirror image, refined; empty
// when the view tells them apart, when the refinement takes the mirror back to the pose
// itself (a near view: it must arrive beyond the pose's own noise), or when the target
// is not planar.
std::optional<Iso3> second_pose(const RowsAt& rows_at, const Iso3& pose, std::span<const Eigen::Vector3d> points) {
  const std::optional<TargetPlane> plane = target_plane(points);
  if (!plane) return std::nullopt;
  const std::optional<OtherPose> found = other_pose(rows_at, pose, mirrored(pose, *plane));
  if (!found) return std::nullopt;
  const Vec6 step = step_between(pose, found->pose);
  const double separation = step.dot(found->rows.information() * step) / found->scatter;
  if (separation > kAmbiguousFit &&
      found->other_rows.weighted_squares() - found->rows.weighted_squares() < kAmbiguousFit * found->scatter) {
    return found->pose;
  }
  return std::nullopt;
}

// One view's rows, worked out: its own covariance σ²·C⁻¹ and scatter σ², and by the
// cameras' parameters K = C⁻¹·Bᵀ and S = A − B·C⁻¹·Bᵀ (empty without them).
struct PreparedRows {
  std::optional<PoseCovariance> own;
  double scatter = 0.0;
  Eigen::MatrixXd gain;
  Eigen::MatrixXd schur;
};

PreparedRows prepare(const ViewPoseRows& rows) {
  PreparedRows out;
  const std::optional<PoseCovariance> own = covariance_of(rows);
  if (!own) return out;
  out.own = own;
  out.scatter = rows.weighted_squares() / static_cast<double>(rows.rows() - kPoseDof);
  if (rows.shared().cols() == 0 || !(out.scatter > 0.0)) return out;
  out.gain = (*own / out.scatter) * rows.cross().transpose();  // K = C⁻¹·Bᵀ
  out.schur = rows.shared() - rows.cross() * out.gain;         // S = A − B·C⁻¹·Bᵀ
  return out;
}

// The covariance of parameters that a least squares over views estimated from their
// summed S_v (`information`), the views' scatters weighing them (`scattered` =
// Σ_v σ_v²·S_v): S⁺·(Σ_v σ_v²·S_v)·S⁺ over the directions the views fix (see
// kBarelyFixed), each parameter scaled to unit information first so that directions
// compare like with like (pixels of focal length, radians of a camera's turn).
Eigen::MatrixXd estimate_covariance(const Eigen::MatrixXd& information, const Eigen::MatrixXd& scattered) {
  const Eigen::Index size = information.cols();
  if (size == 0) return Eigen::MatrixXd(0, 0);
  Eigen::VectorXd scale = information.diagonal();
  for (Eigen::Index k = 0; k < size; ++k) scale[k] = scale[k] > 0.0 ? 1.0 / std::sqrt(scale[k]) : 0.0;
  const Eigen::MatrixXd scaled =
      scale.asDiagonal() * (0.5 * (information + information.transpose())) * scale.asDiagonal();
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(scaled);
  const Eigen::VectorXd& values = eig.eigenvalues();  // ascending
  if (eig.info() != Eigen::Success || !(values[size - 1] > 0.0) || !std::isfinite(values[size - 1])) {
    return Eigen::MatrixXd::Zero(size, size);
  }
  Eigen::VectorXd inverse = Eigen::VectorXd::Zero(size);
  for (Eigen::Index k = 0; k < size; ++k) {
    if (values[k] > kBarelyFixed * values[size - 1]) inverse[k] = 1.0 / values[k];
  }
  const Eigen::MatrixXd pseudo = scale.asDiagonal() * eig.eigenvectors() * inverse.asDiagonal() *
                                 eig.eigenvectors().transpose() * scale.asDiagonal();
  return pseudo * scattered * pseudo;
}

// L with L·Lᵀ the covariance.
Eigen::MatrixXd factor_of(const Eigen::MatrixXd& covariance) {
  if (covariance.cols() == 0) return Eigen::MatrixXd(0, 0);
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(0.5 * (covariance + covariance.transpose()));
  if (eig.info() != Eigen::Success) return Eigen::MatrixXd::Zero(covariance.rows(), covariance.cols());
  return eig.eigenvectors() * eig.eigenvalues().cwiseMax(0.0).cwiseSqrt().asDiagonal();
}

}  // namespace

void ViewPoseRows::add_point(double weight, const Eigen::Vector2d& residual, const Eigen::Matrix<double, 2, 3>& d_pixel,
                             const Eigen::Matrix3d& rotation_cam_pose, const Eigen::Vector3d& turned_point,
                             std::span<const SharedColumns> d_shared) {
  // By ξ = [δθ; δt] the pose-frame point moves by −[R·X]×·δθ + δt, the pixel by
  // a·(that) for a = d_pixel·R_C.
  const Eigen::Matrix<double, 2, 3> a = d_pixel * rotation_cam_pose;
  Eigen::Matrix<double, 2, 6> rows;
  rows << -a * cross_matrix(turned_point), a;
  information_.noalias() += weight * rows.transpose() * rows;
  gradient_.noalias() += weight * rows.transpose() * residual;
  // The blocks of θ a point moves with are a camera's parameters (8 columns) and its
  // pose in the rig (6): products of those sizes, fixed at compile time.
  const auto sized = [](const SharedColumns& u, const auto& f) {
    if (u.d.cols() == static_cast<Eigen::Index>(kCameraParameters)) {
      f(std::integral_constant<int, static_cast<int>(kCameraParameters)>{});
    } else if (u.d.cols() == 6) {
      f(std::integral_constant<int, 6>{});
    }
  };
  for (const SharedColumns& u : d_shared) {
    sized(u, [&](auto n_u) {
      constexpr int kU = decltype(n_u)::value;
      if (u.start < 0 || u.start + kU > shared_.cols()) return;
      const Eigen::Matrix<double, kU, 2> weighted = weight * u.d.template leftCols<kU>().transpose();
      cross_.template middleRows<kU>(u.start).noalias() += weighted * rows;
      for (const SharedColumns& v : d_shared) {
        sized(v, [&](auto n_v) {
          constexpr int kV = decltype(n_v)::value;
          if (v.start < 0 || v.start + kV > shared_.cols()) return;
          shared_.template block<kU, kV>(u.start, v.start).noalias() += weighted * v.d.template leftCols<kV>();
        });
      }
    });
  }
  weighted_squares_ += weight * residual.squaredNorm();
  rows_ += 2;
}

void no_camera_derivatives() {
  lumetra_core::fault("the derivatives by a camera's parameters are written for Brown–Conrady alone");
}

Eigen::MatrixXd camera_covariance(std::span<const ViewPoseRows> rows) {
  const Eigen::Index size = rows.empty() ? 0 : rows[0].shared().cols();
  Eigen::MatrixXd information = Eigen::MatrixXd::Zero(size, size);
  Eigen::MatrixXd scattered = Eigen::MatrixXd::Zero(size, size);
  for (const ViewPoseRows& r : rows) {
    if (r.shared().cols() != size) continue;
    const PreparedRows p = prepare(r);
    if (p.schur.size() == 0) continue;
    information += p.schur;
    scattered += p.scatter * p.schur;
  }
  return estimate_covariance(information, scattered);
}

std::vector<std::optional<PoseNoise>> calibration_noise(std::span<const ViewPoseRows> rows,
                                                        std::span<const RowsAt> rows_at,
                                                        std::span<const Iso3> poses,
                                                        std::span<const std::vector<Eigen::Vector3d>> points,
                                                        const std::optional<Eigen::MatrixXd>& held) {
  const std::size_t n = rows.size();
  std::vector<std::optional<PoseNoise>> out(n);
  const Eigen::Index shared = n > 0 ? rows[0].shared().cols() : 0;
  // θ = [held parameters; parameters refined with the poses]; without `held`, all are
  // refined with the poses.
  const Eigen::Index fixed = held ? held->cols() : 0;
  const Eigen::Index free = shared - fixed;
  std::vector<PreparedRows> prepared;
  Eigen::MatrixXd information = Eigen::MatrixXd::Zero(shared, shared);  // Σ_v S_v
  Eigen::MatrixXd scattered = Eigen::MatrixXd::Zero(free, free);        // Σ_v σ_v²·S_v over the refined
  for (std::size_t v = 0; v < n; ++v) {
    prepared.push_back(prepare(rows[v]));
    const PreparedRows& p = prepared.back();
    if (!p.own) continue;
    out[v] = PoseNoise{*p.own, Eigen::Matrix<double, 6, Eigen::Dynamic>(6, 0), std::nullopt};
    if (p.schur.size() == 0) continue;
    information += p.schur;
    scattered += p.scatter * p.schur.bottomRightCorner(free, free);
  }
  if (shared > 0) {
    // The refined parameters: their noise from the pixels (Σ_e), and how they follow the
    // held ones (δe = R·δi, R = −S_ee⁺·S_ei): a view's pose then moves by
    // −(K_i + K_e·R)·δi − K_e·δe.
    const Eigen::MatrixXd refined = estimate_covariance(information.bottomRightCorner(free, free), scattered);
    Eigen::MatrixXd follow = Eigen::MatrixXd::Zero(free, fixed);
    if (fixed > 0 && free > 0) {
      const Eigen::MatrixXd unit = estimate_covariance(information.bottomRightCorner(free, free),
                                                       information.bottomRightCorner(free, free));
      // S_ee⁺ from the sandwich of S_ee with itself: S⁺·S·S⁺ = S⁺.
      follow = -unit * information.bottomLeftCorner(free, fixed);
    }
    const Eigen::MatrixXd held_factor = fixed > 0 ? factor_of(*held) : Eigen::MatrixXd(0, 0);
    const Eigen::MatrixXd refined_factor = factor_of(refined);
    for (std::size_t v = 0; v < n; ++v) {
      const PreparedRows& p = prepared[v];
      if (!out[v] || p.gain.size() == 0) continue;
      Eigen::Matrix<double, 6, Eigen::Dynamic> inherited(6, held_factor.cols() + refined_factor.cols());
      const Eigen::MatrixXd k_held = p.gain.leftCols(fixed) + p.gain.rightCols(free) * follow;
      inherited << -k_held * held_factor, -p.gain.rightCols(free) * refined_factor;
      if (inherited.allFinite()) out[v]->shared = std::move(inherited);
    }
  }
  for (std::size_t v = 0; v < n; ++v) {
    if (out[v]) out[v]->other = second_pose(rows_at[v], poses[v], points[v]);
  }
  return out;
}

}  // namespace lumetra_optim::problems
