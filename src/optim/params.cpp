/*
 * Converts camera and pose records to the flat vectors the solver works on, and back. Packing
 * writes fields by position, and the matching unpack reads the same positions, so the two must
 * change together. Each unpack checks the vector's length before it touches an element and reports
 * a mismatch as an InvalidInput error instead of reading out of range. Distortion coefficients
 * take their order from the core's helpers in both directions, so no order is spelled out here.
 * The functions share no state.
 */
#include "optim/params.hpp"

#include <cmath>
#include <span>

#include <fmt/format.h>

namespace lumetra_optim::params {

namespace {

error::Error invalid(std::string reason) { return error::Error::invalid_input(std::move(reason)); }

template <std::size_t N>
Eigen::VectorXd to_vector(const std::array<double, N>& a) {
  Eigen::VectorXd v(static_cast<Eigen::Index>(N));
  for (std::size_t i = 0; i < N; ++i) v[static_cast<Eigen::Index>(i)] = a[i];
  return v;
}

// The model M with the coefficients of v in block order; iterative models get the
// fixed iteration count.
template <class M>
M model_from(const Eigen::VectorXd& v) {
  // The span views v's own storage and no length is checked here; both callers compare the size
  // with M's kNumParams first.
  return lumetra_core::model_with_coefficients<M>(std::span<const double>(v.data(), static_cast<std::size_t>(v.size())),
                                                  kUnpackedDistortionIters);
}

// Every instantiation returns the same variant type, because `visit_model` picks M at run time and
// its callable needs one return type for all models.
template <class M>
error::Result<DistortionVariant> unpack_model(ir::DistortionKind kind, const Eigen::VectorXd& v) {
  if (static_cast<std::size_t>(v.size()) != M::kNumParams) {
    return std::unexpected(invalid(fmt::format("expected distortion vector of length {} for {}, got {}",
                                               M::kNumParams, ir::debug_name(kind), v.size())));
  }
  return DistortionVariant(model_from<M>(v));
}

}  // namespace

error::Result<Eigen::VectorXd> pack_intrinsics(const lumetra_core::FxFyCxCySkew& k) {
  // Written so that a NaN skew is not rejected: the comparison is false.
  if (std::abs(k.skew) > 1e-12) {
    // Unpacking sets skew to 0, so a larger skew would be lost without notice. A skew of 1e-13
    // passes and comes back as 0.
    return std::unexpected(invalid("intrinsics skew must be ~0 for 4-parameter packing"));
  }
  Eigen::VectorXd v(4);
  v << k.fx, k.fy, k.cx, k.cy;
  return v;
}

error::Result<lumetra_core::FxFyCxCySkew> unpack_intrinsics(const Eigen::VectorXd& v) {
  if (v.size() != 4) {
    return std::unexpected(
        invalid(fmt::format("expected intrinsics vector of length {}, got {}", 4, v.size())));
  }
  return lumetra_core::FxFyCxCySkew{.fx = v[0], .fy = v[1], .cx = v[2], .cy = v[3], .skew = 0.0};
}

Eigen::VectorXd pack_distortion(const lumetra_core::BrownConrady5& d) {
  return to_vector(lumetra_core::coefficient_values(d));
}

error::Result<lumetra_core::BrownConrady5> unpack_distortion(const Eigen::VectorXd& v) {
  constexpr std::size_t n = lumetra_core::BrownConrady5::kNumParams;
  if (static_cast<std::size_t>(v.size()) != n) {
    return std::unexpected(invalid(fmt::format("expected distortion vector of length {}, got {}", n, v.size())));
  }
  return model_from<lumetra_core::BrownConrady5>(v);
}

Eigen::VectorXd pack_distortion_params(const DistortionVariant& d) {
  return std::visit([](const auto& m) { return to_vector(lumetra_core::coefficient_values(m)); }, d);
}

error::Result<DistortionVariant> unpack_distortion_params(ir::DistortionKind kind,
                                                          const Eigen::VectorXd& v) {
  // The vector does not say which model it holds, so `kind` decides: five values with Rational8
  // fail, since that model needs eight.
  return ir::visit_model(kind, [&]<class M>() { return unpack_model<M>(kind, v); });
}

ir::DistortionKind distortion_kind(const DistortionVariant& d) {
  // The cast relies on the enumerators and the variant's alternatives sharing one order; the
  // static_assert in ir.hpp compares only their count.
  return static_cast<ir::DistortionKind>(d.index());
}

Eigen::VectorXd pack_scheimpflug(const lumetra_core::ScheimpflugParams& s) {
  Eigen::VectorXd v(2);
  v << s.tilt_x, s.tilt_y;
  return v;
}

error::Result<lumetra_core::ScheimpflugParams> unpack_scheimpflug(const Eigen::VectorXd& v) {
  if (v.size() != 2) {
    return std::unexpected(invalid(fmt::format("Scheimpflug sensor params require 2D vector, got {}", v.size())));
  }
  return lumetra_core::ScheimpflugParams{v[0], v[1]};
}

// Flags {true, false, true} give {0, 2}; with no flag set the list is empty.
std::vector<std::size_t> fix_mask_indices(const std::vector<bool>& flags) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i]) out.push_back(i);
  }
  return out;
}

Eigen::VectorXd iso3_to_se3_dvec(const lumetra_core::Iso3& pose) {
  Eigen::VectorXd v(7);
  // The rotation is stored as x, y, z, w, the order `se3_dvec_to_iso3` reads back. Nothing is
  // normalised here.
  v << pose.rotation[0], pose.rotation[1], pose.rotation[2], pose.rotation[3],
      pose.translation[0], pose.translation[1], pose.translation[2];
  return v;
}

std::vector<Eigen::VectorXd> iso3_to_se3_dvec(const std::vector<lumetra_core::Iso3>& poses) {
  std::vector<Eigen::VectorXd> out;
  out.reserve(poses.size());
  for (const auto& p : poses) out.push_back(iso3_to_se3_dvec(p));
  return out;
}

error::Result<lumetra_core::Iso3> se3_dvec_to_iso3(const Eigen::VectorXd& v) {
  if (v.size() != 7) {
    return std::unexpected(invalid(fmt::format("expected se3 vector of length 7, got {}", v.size())));
  }
  const Eigen::Vector4d q(v[0], v[1], v[2], v[3]);
  const double norm = q.norm();
  lumetra_core::Iso3 pose;
  // Only the quaternion is rescaled: (0, 0, 0, 2) has norm 2 and becomes (0, 0, 0, 1), while the
  // translation is taken unchanged.
  pose.rotation = q / norm;
  pose.translation = Eigen::Vector3d(v[4], v[5], v[6]);
  return pose;
}

}  // namespace lumetra_optim::params
