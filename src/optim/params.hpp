// Parameter packing: the system's camera and pose records as the parameter vectors of
// the optimiser, and back.
//
// Block layouts (every kernel reads these positions):
//   intrinsics            4   fx, fy, cx, cy                (no skew)
//   Brown–Conrady         5   k1, k2, k3, p1, p2
//   rational              8   k1, k2, k3, k4, k5, k6, p1, p2
//   thin prism            9   k1, k2, k3, p1, p2, s1, s2, s3, s4
//   division              1   lambda
//   no distortion         0
//   sensor tilt           2   tilt_x, tilt_y
//   rigid pose (SE3)      7   qx, qy, qz, qw, tx, ty, tz    (unit quaternion, translation)
//
// The Newton iteration count of the iterative distortion models is not a parameter;
// every model rebuilt from an optimised vector gets the fixed count 8.
#pragma once

#include <cstddef>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "core/camera_params.hpp"
#include "core/camera.hpp"
#include "core/iso3.hpp"
#include "optim/error.hpp"
#include "optim/ir.hpp"

namespace lumetra_optim::params {

// Iteration count given to every iterative distortion model unpacked from a vector.
inline constexpr std::uint32_t kUnpackedDistortionIters = 8;

// A distortion description: one of the five models, in the order of ir::DistortionKind
// (variant index = kind index); the core's camera description uses the same variant.
using DistortionVariant = lumetra_core::DistortionParams;

// [fx, fy, cx, cy]; fails when |skew| > 1e-12 (the block has no skew entry).
error::Result<Eigen::VectorXd> pack_intrinsics(const lumetra_core::FxFyCxCySkew& k);
// The four values with skew 0; the vector must have 4 values.
error::Result<lumetra_core::FxFyCxCySkew> unpack_intrinsics(const Eigen::VectorXd& v);

// [k1, k2, k3, p1, p2]; iters is not packed.
Eigen::VectorXd pack_distortion(const lumetra_core::BrownConrady5& d);
// Brown–Conrady from 5 values, iters 8.
error::Result<lumetra_core::BrownConrady5> unpack_distortion(const Eigen::VectorXd& v);

// The block of the model's kind (empty for no distortion).
Eigen::VectorXd pack_distortion_params(const DistortionVariant& d);
// The model of `kind` with the values in block order; iterative models get iters 8.
error::Result<DistortionVariant> unpack_distortion_params(ir::DistortionKind kind,
                                                          const Eigen::VectorXd& v);
// Kind of a distortion description.
ir::DistortionKind distortion_kind(const DistortionVariant& d);

// [tilt_x, tilt_y].
Eigen::VectorXd pack_scheimpflug(const lumetra_core::ScheimpflugParams& s);
error::Result<lumetra_core::ScheimpflugParams> unpack_scheimpflug(const Eigen::VectorXd& v);

// Positions of the set flags, ascending.
std::vector<std::size_t> fix_mask_indices(const std::vector<bool>& flags);

// [qx, qy, qz, qw, tx, ty, tz], copied as stored.
Eigen::VectorXd iso3_to_se3_dvec(const lumetra_core::Iso3& pose);
std::vector<Eigen::VectorXd> iso3_to_se3_dvec(const std::vector<lumetra_core::Iso3>& poses);
// The first four values divided by their norm as the quaternion (a zero quaternion
// gives NaN components, not an error), the last three as the translation.
error::Result<lumetra_core::Iso3> se3_dvec_to_iso3(const Eigen::VectorXd& v);

}  // namespace lumetra_optim::params
