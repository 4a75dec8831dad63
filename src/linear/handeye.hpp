// Linear hand-eye calibration from all motion pairs.
//
// Solves A·X = X·B in closed form from two equally long pose lists a_0 … a_{n−1} and
// b_0 … b_{n−1} taken at the same stations. Every station pair i < j gives the
// relative motions A_ij = a_i⁻¹·a_j and B_ij = b_i⁻¹·b_j. With X fixed,
// A_ij = X·B_ij·X⁻¹, so the rotations satisfy q_A ⊗ q_X = q_X ⊗ q_B and the
// translations (R_A − I)·t_X = R_X·t_B − t_A.
//
// Rotation: each pair contributes four linear rows L(q_A) − R(q_B) in q_X (Hamilton
// left/right product matrices); q_X is the null vector of the stacked system. The
// quaternions of a pair are sign-aligned first (same sign of the scalar part): for the
// true X the scalar parts of q_A and q_B are equal, but q and −q describe the same
// rotation and the matrix→quaternion rule picks a sign per rotation, which for motions
// of 120° and more (trace ≤ 0) is not tied to the scalar part. A pair with mismatched
// signs would add rows of q_A ⊗ q + q ⊗ q_B = 0 that the true q_X does not satisfy.
// Near a half turn (within 10°) the scalar part is too small for its sign to survive
// pose noise; such a pair is aligned instead with the q_B that the estimate of q_X from
// the other pairs predicts, and keeps the scalar-part rule only when the other pairs do
// not determine q_X.
//
// Translation: the stacked 3·m rows are solved by ridge least squares (λ = 1e-12).
//
// Pairs whose relative rotation (in either list) is below a minimum angle are dropped:
// they carry little rotation information and would only add noise. Each rejection is
// reported by two debug records on the target "lumetra_linear::handeye".
//
// Which lists to pass is the caller's choice:
//  * eye-in-hand: a = base_se3_gripper, b = target_se3_camera (inverted camera poses),
//    X = gripper_se3_camera;
//  * eye-to-hand: a = base_se3_gripper, b = camera_se3_target, X = gripper_se3_target.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "core/iso3.hpp"
#include "linear/error.hpp"

namespace lumetra_linear::handeye {

using lumetra_core::Iso3;
using lumetra_linear::error::Result;

// One accepted station pair (i, j): rotation matrices and translations of the relative
// motions A_ij = a_i⁻¹·a_j and B_ij = b_i⁻¹·b_j.
struct MotionPair {
  Eigen::Matrix3d rot_a;
  Eigen::Matrix3d rot_b;
  Eigen::Vector3d tra_a;
  Eigen::Vector3d tra_b;
  double turn = 0.0;  // the smaller of the two rotation angles, radians
  std::size_t i = 0;  // the two stations, i < j
  std::size_t j = 0;
};

// How well the observation of one station fixes its pose b_k, in ξ = [δθ; δt] for b_k
// perturbed on the left, (exp([δθ]×)·R_b, t_b + δt), rotation vector in radians and
// translation in metres: the covariance of the noise that is the station's own; the
// noise its observation shares with the others', as a loading (b_k moves by shared·z for
// one z ~ N(0, I) common to all stations: the error of the camera that saw them all;
// empty when there is none); and a second pose that the observation fits as well, where
// it has one (a far view of a planar target tilted the other way). The station judge
// measures each station against this noise besides the noise all stations share, and at
// both poses (see handeye_stations.hpp); where a station far noisier than most leaves
// the rotation undetermined, the others' pairs alone give it (see `tsai_lenz_allpairs`).
// It changes nothing else.
using PoseCovariance = Eigen::Matrix<double, 6, 6>;
struct ObservationNoise {
  PoseCovariance covariance;
  Eigen::Matrix<double, 6, Eigen::Dynamic> shared;
  std::optional<Iso3> other_pose;
};
// Empty when the observation does not fix the pose.
using StationNoise = std::optional<ObservationNoise>;

// The solver. Errors in order of occurrence: InvalidInput (length mismatch),
// InsufficientData (fewer than 2 poses), an error of the rotation projection,
// NoMotionPairs (no pair left, or the A rotation axes do not span two directions),
// Singular (no null vector), StationsDisagree (from six stations on, one or more
// stations miss the rotation that the others agree on by more than 2°, or the position
// of the target (eye-in-hand; the camera, eye-to-hand) by more than 20 mm, far beyond
// the others, as a wrong robot pose makes them: see handeye_stations.hpp; unless one
// factor across all the robot's translations explains what they miss: ScaleDisagrees),
// MotionsDisagree (no rotation relates the two lists: at least half of the
// pairs that turn by 10° or more miss the best fit by more than 5°, as inverted robot
// poses or the wrong mounting mode make them; where both tests fire, the stations are
// named only when the others agree within 0.5°), NoMotionPairs (the
// stacked rotation system leaves a second direction free within its noise: motions
// about one axis, blurred by pose noise; where that system fails but the pairs of the
// stations whose observations are not far noisier than most pass, the rotation and the
// translation come from those pairs), ScaleDisagrees (the robot's translations are
// longer or shorter than the motions of the second list by a factor that the noise does
// not explain: another unit, see handeye_scale.hpp), an error of the translation least
// squares.
// `b_noise` is empty (no station's observation carries noise of its own) or holds one
// entry per station.
Result<Iso3> tsai_lenz_allpairs(std::span<const Iso3> a, std::span<const Iso3> b,
                                double min_angle_deg, std::span<const StationNoise> b_noise = {});

// Names under which the pipelines call the solver (hand-eye X, and the second
// transform of their initialisation); all three forward to `tsai_lenz_allpairs`.
Result<Iso3> estimate_handeye_dlt(std::span<const Iso3> a, std::span<const Iso3> b,
                                  double min_angle_deg, std::span<const StationNoise> b_noise = {});
Result<Iso3> estimate_gripper_se3_target_dlt(std::span<const Iso3> a, std::span<const Iso3> b,
                                             double min_angle_deg, std::span<const StationNoise> b_noise = {});

// The pose lists of a linear start with every station whose observation fits a second
// pose as well (its noise's `other_pose`) at whichever of its two poses agrees with the
// motions of the other stations. A far view of a planar target fits two poses, its
// tilt mirrored about the line of sight, tens of degrees apart; the pixels may favour
// the wrong one by their noise, where the robot's motions agree with the right one
// within theirs, and a station left at the wrong one would read as too little motion or
// a wrong robot pose. Each such station is measured by its pairs' median misfit (see
// pairs::pair_misfit) at either pose, against the rotation that the stations without a
// second pose fit (all stations, where those do not determine it), and takes the pose
// that misses less; its noise then names the pose it left as its second. Empty where no
// station moves.
struct AgreeingPoses {
  std::vector<Iso3> b;
  std::vector<StationNoise> b_noise;
};
std::optional<AgreeingPoses> poses_agreeing_with_motions(std::span<const Iso3> a, std::span<const Iso3> b,
                                                         double min_angle_deg, std::span<const StationNoise> b_noise);

struct HandEyeInit {
  static Result<Iso3> tsai_lenz(std::span<const Iso3> a, std::span<const Iso3> b,
                                double min_angle_deg);
};

// All station pairs (0,1), (0,2), …, (1,2), … whose relative rotations both reach the
// minimum angle (degrees; 0 keeps every pair). NoMotionPairs when none is left.
Result<std::vector<MotionPair>> build_all_pairs_impl(std::span<const Iso3> a,
                                                     std::span<const Iso3> b,
                                                     double min_angle_deg);

// Rotation vector (unit axis times angle in [0, π]) of a rotation matrix; zero below
// an angle of 1e-12 rad.
Eigen::Vector3d log_so3(const Eigen::Matrix3d& r);

// True when the rotation axes of the A motions span at least two directions: some
// axis u has |u_0 × u| ≥ 1e-3 against the first axis u_0 (axes of rotations with
// |r| ≤ 1e-9 are ignored). Rotations about a single axis leave the translation of X
// along that axis unobservable.
bool robot_axes_span_two_directions(std::span<const MotionPair> pairs);

}  // namespace lumetra_linear::handeye
