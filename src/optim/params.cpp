#include "optim/params.hpp"

#include <cmath>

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

// The model M with coefficients v[0..], in the order of M::params().
template <class M>
M model_from(const Eigen::VectorXd& v);

template <>
lumetra_core::NoDistortion model_from(const Eigen::VectorXd&) {
  return {};
}
template <>
lumetra_core::BrownConrady5 model_from(const Eigen::VectorXd& v) {
  lumetra_core::BrownConrady5 d;
  d.k1 = v[0], d.k2 = v[1], d.k3 = v[2], d.p1 = v[3], d.p2 = v[4];
  d.iters = kUnpackedDistortionIters;
  return d;
}
template <>
lumetra_core::Rational8 model_from(const Eigen::VectorXd& v) {
  lumetra_core::Rational8 d;
  d.k1 = v[0], d.k2 = v[1], d.k3 = v[2], d.k4 = v[3], d.k5 = v[4], d.k6 = v[5];
  d.p1 = v[6], d.p2 = v[7];
  d.iters = kUnpackedDistortionIters;
  return d;
}
template <>
lumetra_core::ThinPrism9 model_from(const Eigen::VectorXd& v) {
  lumetra_core::ThinPrism9 d;
  d.k1 = v[0], d.k2 = v[1], d.k3 = v[2], d.p1 = v[3], d.p2 = v[4];
  d.s1 = v[5], d.s2 = v[6], d.s3 = v[7], d.s4 = v[8];
  d.iters = kUnpackedDistortionIters;
  return d;
}
template <>
lumetra_core::Division1 model_from(const Eigen::VectorXd& v) {
  lumetra_core::Division1 d;
  d.lambda = v[0];
  return d;
}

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
  return lumetra_core::FxFyCxCySkew{v[0], v[1], v[2], v[3], 0.0};
}

Eigen::VectorXd pack_distortion(const lumetra_core::BrownConrady5& d) { return to_vector(d.params()); }

error::Result<lumetra_core::BrownConrady5> unpack_distortion(const Eigen::VectorXd& v) {
  if (v.size() != 5) {
    return std::unexpected(
        invalid(fmt::format("expected distortion vector of length {}, got {}", 5, v.size())));
  }
  return model_from<lumetra_core::BrownConrady5>(v);
}

Eigen::VectorXd pack_distortion_params(const DistortionVariant& d) {
  return std::visit([](const auto& m) { return to_vector(m.params()); }, d);
}

error::Result<DistortionVariant> unpack_distortion_params(ir::DistortionKind kind,
                                                          const Eigen::VectorXd& v) {
  switch (kind) {
    case ir::DistortionKind::None: return unpack_model<lumetra_core::NoDistortion>(kind, v);
    case ir::DistortionKind::BrownConrady5: return unpack_model<lumetra_core::BrownConrady5>(kind, v);
    case ir::DistortionKind::Rational8: return unpack_model<lumetra_core::Rational8>(kind, v);
    case ir::DistortionKind::ThinPrism9: return unpack_model<lumetra_core::ThinPrism9>(kind, v);
    case ir::DistortionKind::Division1: return unpack_model<lumetra_core::Division1>(kind, v);
  }
  return unpack_model<lumetra_core::NoDistortion>(kind, v);
}

ir::DistortionKind distortion_kind(const DistortionVariant& d) {
  return static_cast<ir::DistortionKind>(d.index());
}

Eigen::VectorXd pack_scheimpflug(const lumetra_core::ScheimpflugParams& s) {
  Eigen::VectorXd v(2);
  v << s.tilt_x, s.tilt_y;
  return v;
}

error::Result<lumetra_core::ScheimpflugParams> unpack_scheimpflug(const Eigen::VectorXd& v) {
  if (v.size() != 2) {
    return std::unexpected(
        invalid(fmt::format("expected sensor vector of length {}, got {}", 2, v.size())));
  }
  return lumetra_core::ScheimpflugParams{v[0], v[1]};
}

std::vector<std::size_t> fix_mask_indices(const std::vector<bool>& flags) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i]) out.push_back(i);
  }
  return out;
}

Eigen::VectorXd iso3_to_se3_dvec(const lumetra_core::Iso3& pose) {
  Eigen::VectorXd v(7);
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
  pose.rotation = q / norm;
  pose.translation = Eigen::Vector3d(v[4], v[5], v[6]);
  return pose;
}

}  // namespace lumetra_optim::params
