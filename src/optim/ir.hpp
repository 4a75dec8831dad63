// Problem description: the solver-neutral form in which every calibration problem is
// written down before it is handed to the backend.
//
// A `ProblemIR` lists named parameter blocks (a vector of unknowns with a manifold,
// fixed entries and optional box bounds) and residual blocks (one factor of a known
// kind with its measurement data, a robust loss and the parameter blocks it reads, in
// the factor's fixed slot order). The slot order of every factor is its camera slots
// (intrinsics, distortion when the model has coefficients, sensor when tilted)
// followed by the slots of its pose chain; `validate` checks a description against
// these tables before any solver sees it, so that factor evaluation never has to.
//
// The description only grows: blocks are appended and never removed or reordered, so
// a `ParamId` stays valid for the life of the description.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "core/camera_distortion.hpp"
#include "core/iso3.hpp"
#include "optim/error.hpp"

namespace lumetra_optim::ir {

// Index of a parameter block inside its ProblemIR. Shown in messages as "ParamId(3)".
struct ParamId {
  std::size_t value = 0;

  std::string debug() const;
  bool operator==(const ParamId&) const = default;
};

enum class ManifoldKind {
  Euclidean,  // any dimension
  SE3,        // 7 values: [qx, qy, qz, qw, tx, ty, tz]
  SO3,        // 4 values: unit quaternion (x, y, z, w)
  S2,         // 3 values: unit 3-vector
};
std::string_view debug_name(ManifoldKind kind);

// Set of fixed entry indices of one block: sorted ascending, no repeats. Iteration
// order carries no meaning to the solver; sorting only makes the set canonical.
class FixedMask {
 public:
  static FixedMask all_free() { return FixedMask(); }
  static FixedMask all_fixed(std::size_t n);
  static FixedMask fix_indices(std::vector<std::size_t> indices);
  static FixedMask fix_indices(std::initializer_list<std::size_t> indices) {
    return fix_indices(std::vector<std::size_t>(indices));
  }

  bool is_fixed(std::size_t index) const;
  bool is_empty() const { return indices_.empty(); }
  std::size_t size() const { return indices_.size(); }
  const std::vector<std::size_t>& indices() const { return indices_; }

  bool operator==(const FixedMask&) const = default;

 private:
  std::vector<std::size_t> indices_;
};

// Box bound on one entry of a block.
struct Bound {
  std::size_t index = 0;
  double lower = 0.0;
  double upper = 0.0;
};

struct ParamBlock {
  // Key of the block in the initial-value and solution maps ("cam", "pose/3", ...).
  std::string name;
  std::size_t dim = 0;
  ManifoldKind manifold = ManifoldKind::Euclidean;
  FixedMask fixed;
  // Absent and empty both mean no bounds.
  std::optional<std::vector<Bound>> bounds;
  // Equal to the block's position in the list (checked by validate).
  ParamId id;
};

// One expected parameter slot of a factor.
struct ParamSlotSpec {
  const char* name;
  std::size_t dim;
  ManifoldKind manifold;

  bool operator==(const ParamSlotSpec& o) const {
    return std::string_view(name) == std::string_view(o.name) && dim == o.dim &&
           manifold == o.manifold;
  }
};

// Distortion model of a factor's camera: one enumerator per model of the core's model
// list (`lumetra_core::DistortionModels`), in list order, so a kind's index is its
// model's index and the variant index of the core's distortion description.
enum class DistortionKind { None, BrownConrady5, Rational8, ThinPrism9, Division1 };
static_assert(static_cast<std::size_t>(DistortionKind::Division1) + 1 == lumetra_core::kNumDistortionModels,
              "one distortion kind per model of the list");

// The kind of core distortion model M.
template <lumetra_core::ListedDistortionModel M>
inline constexpr DistortionKind kDistortionKindOf = static_cast<DistortionKind>(lumetra_core::kDistortionModelIndex<M>);

// Calls f.template operator()<M>() for the core distortion model M of `kind`; this is
// how everything that depends on the model reaches it.
template <class F>
decltype(auto) visit_model(DistortionKind kind, F&& f) {
  return lumetra_core::visit_distortion_model(static_cast<std::size_t>(kind), std::forward<F>(f));
}

// The model's name ("None", "BrownConrady5", ...).
std::string_view debug_name(DistortionKind kind);
// Number of coefficients in the distortion block of this model (0 for None).
std::size_t distortion_dim(DistortionKind kind);

// Whether the camera rides on the gripper ("EyeInHand") or stands still while the
// target rides on the gripper ("EyeToHand").
enum class HandEyeMode { EyeInHand, EyeToHand };
std::string_view debug_name(HandEyeMode mode);

// Robust loss of a residual block, applied by the solver layer to the squared norm of
// the block's residual. Huber, Cauchy and Arctan carry a scale (the backend requires
// it to be positive).
struct RobustLoss {
  enum class Kind { None, Huber, Cauchy, Arctan };
  Kind kind = Kind::None;
  double scale = 0.0;  // meaningful only for Huber, Cauchy and Arctan

  static RobustLoss none() { return {}; }
  static RobustLoss huber(double scale) { return {Kind::Huber, scale}; }
  static RobustLoss cauchy(double scale) { return {Kind::Cauchy, scale}; }
  static RobustLoss arctan(double scale) { return {Kind::Arctan, scale}; }

  bool operator==(const RobustLoss&) const = default;
};
std::string_view debug_name(RobustLoss::Kind kind);

// Camera part of a reprojection or laser factor. The projection is always pinhole.
struct CameraModelDesc {
  DistortionKind distortion = DistortionKind::None;
  bool tilted_sensor = false;

  // "intrinsics" (4), then "distortion" (its coefficient count) unless the model has
  // none, then "sensor" (2: tilt_x, tilt_y) when the sensor is tilted.
  std::vector<ParamSlotSpec> param_slots() const;

  bool operator==(const CameraModelDesc&) const = default;
};

// The hand-eye legs of both pose chains (reprojection and laser): the mode and the
// view's recorded robot pose. With the delta, the chain also reads a 6-value
// correction [ω, ρ] of that pose.
struct HandEyeLeg {
  HandEyeMode mode = HandEyeMode::EyeInHand;
  lumetra_core::Iso3 base_se3_gripper;

  bool operator==(const HandEyeLeg&) const = default;
};
struct HandEyeLegWithDelta {
  HandEyeMode mode = HandEyeMode::EyeInHand;
  lumetra_core::Iso3 base_se3_gripper;

  bool operator==(const HandEyeLegWithDelta&) const = default;
};

// Pose chain of one reprojection residual.
struct ReprojChain {
  // camera_se3_target
  struct Direct {
    bool operator==(const Direct&) const = default;
  };
  // extrinsics (cam_se3_rig), pose (rig_se3_target)
  struct Rig {
    bool operator==(const Rig&) const = default;
  };
  // extrinsics, handeye, target; the view's robot pose enters as a constant.
  using HandEye = HandEyeLeg;
  // As HandEye, plus a 6-value correction [ω, ρ] of the robot pose.
  using HandEyeWithDelta = HandEyeLegWithDelta;
  using Variant = std::variant<Direct, Rig, HandEye, HandEyeWithDelta>;

  Variant value = Direct{};

  ReprojChain() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
             (!std::is_same_v<std::remove_cvref_t<T>, ReprojChain>)
  ReprojChain(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit from a variant

  // Chains that move a point the same way: same variant and, for the hand-eye chains,
  // the same mode and robot pose.
  bool operator==(const ReprojChain&) const = default;

  std::vector<ParamSlotSpec> slots() const;
};

// Pose chain of one laser residual.
struct LaserChain {
  // camera_se3_target, plane_normal, plane_distance
  struct Direct {};
  // cam_se3_rig, handeye, target_ref, plane_normal, plane_distance
  using HandEye = HandEyeLeg;
  // As HandEye, then robot_delta.
  using HandEyeWithDelta = HandEyeLegWithDelta;
  using Variant = std::variant<Direct, HandEye, HandEyeWithDelta>;

  Variant value = Direct{};

  LaserChain() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
             (!std::is_same_v<std::remove_cvref_t<T>, LaserChain>)
  LaserChain(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit from a variant

  std::vector<ParamSlotSpec> slots() const;
};

// The factor records. Each states its residual dimension (`kResidualDim`), the one
// place that fact lives: the description's residual blocks and the adapters that
// evaluate them take it from here.

// Weighted reprojection of one target point: residual of dimension 2.
struct ReprojPoint {
  static constexpr std::size_t kResidualDim = 2;
  CameraModelDesc camera;
  Eigen::Vector3d target_point = Eigen::Vector3d::Zero();  // metres, target frame
  Eigen::Vector2d pixel = Eigen::Vector2d::Zero();         // observed pixel
  double weight = 1.0;
  ReprojChain chain;
};

// The two laser factors read the same record and differ only in what they measure;
// the tag keeps them apart as factor kinds. Residual dimension 1.
enum class LaserMeasure { PointToPlane, LineDistance };
template <LaserMeasure>
struct LaserPixelFactor {
  static constexpr std::size_t kResidualDim = 1;
  CameraModelDesc camera;
  Eigen::Vector2d laser_pixel = Eigen::Vector2d::Zero();
  double weight = 1.0;
  LaserChain chain;
};

// Signed distance of the back-projected laser pixel from the laser plane.
using LaserPointToPlane = LaserPixelFactor<LaserMeasure::PointToPlane>;

// Distance of the laser pixel from the imaged plane/target intersection line.
using LaserLineDistance = LaserPixelFactor<LaserMeasure::LineDistance>;

// Prior r_i = w_i · x_i on a six-value robot-pose correction: dimension 6.
struct Se3TangentPrior {
  static constexpr std::size_t kResidualDim = 6;
  std::array<double, 6> weights{};
};

struct FactorKind {
  using Variant = std::variant<ReprojPoint, LaserPointToPlane, LaserLineDistance, Se3TangentPrior>;

  Variant value = ReprojPoint{};

  FactorKind() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
             (!std::is_same_v<std::remove_cvref_t<T>, FactorKind>)
  FactorKind(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit from a variant

  // "ReprojPoint", "LaserPointToPlane", "LaserLineDistance", "Se3TangentPrior".
  std::string_view name() const;
  // The record's kResidualDim: 2, 1, 1, 6.
  std::size_t residual_dim() const;
  // Camera slots followed by chain slots; the prior's single "robot_delta" slot.
  std::vector<ParamSlotSpec> param_slots() const;
};

struct ResidualBlock {
  std::vector<ParamId> params;  // in the factor's slot order
  RobustLoss loss;
  FactorKind factor;
  std::size_t residual_dim = 0;  // must equal factor.residual_dim()
};

struct ProblemIR {
  std::vector<ParamBlock> params;
  std::vector<ResidualBlock> residuals;

  // Appends a block whose id is its position; no check is made here.
  ParamId add_param_block(std::string_view name, std::size_t dim, ManifoldKind manifold,
                          FixedMask fixed, std::optional<std::vector<Bound>> bounds = std::nullopt);
  void add_residual_block(ResidualBlock block) { residuals.push_back(std::move(block)); }
  // Appends a residual block whose dimension is its factor's.
  void add_residual_block(std::vector<ParamId> params, RobustLoss loss, FactorKind factor) {
    const std::size_t dim = factor.residual_dim();
    residuals.push_back(ResidualBlock{std::move(params), loss, std::move(factor), dim});
  }

  // Checks the whole description; the first failure is InvalidInput with its message.
  // All parameter blocks are examined before any residual block.
  error::Result<void> validate() const;
};

}  // namespace lumetra_optim::ir
