#include "python/records/solver.hpp"

#include <cmath>
#include <string>

#include "python/records/core.hpp"

namespace lumetra_python {

using lumetra_optim::solver::SolveReport;
using lumetra_optim::ir::DistortionKind;
using lumetra_optim::ir::HandEyeMode;
using lumetra_optim::ir::RobustLoss;
using lumetra_optim::params::LaserPlane;
using lumetra_optim::problems::RobotPoseMeta;

namespace {

// The content of a scale-carrying loss: {"scale": number}, other keys ignored.
struct LossScale {
  double scale = 0.0;
};

const Record<LossScale>& loss_scale_table() {
  static const auto table = Record<LossScale>("LossScale").field("scale", &LossScale::scale);
  return table;
}

// RobustLoss is a kind plus a scale rather than a std::variant, so its variants are
// written out by hand: a unit variant for None and a struct variant per scaled loss.
VariantEntry no_loss_variant() {
  VariantEntry v;
  v.name = "None";
  v.kind = VariantKind::Unit;
  v.make_unit = [](void* out) { *static_cast<RobustLoss*>(out) = RobustLoss::none(); };
  v.holds = [](const void* in) { return static_cast<const RobustLoss*>(in)->kind == RobustLoss::Kind::None; };
  v.write_fields = [](PyObject*, const void*) -> Status { return std::nullopt; };
  return v;
}

VariantEntry scaled_loss_variant(std::string name, RobustLoss::Kind kind) {
  VariantEntry v;
  v.kind = VariantKind::Struct;
  const std::string what = "struct variant RobustLoss::" + name;
  v.name = std::move(name);
  v.read = [kind](PyObject* obj, void* out) -> Status {
    auto content = loss_scale_table().read(obj);
    if (!content) return std::move(content.error());
    *static_cast<RobustLoss*>(out) = RobustLoss{kind, content->scale};
    return std::nullopt;
  };
  v.read_neutral = [kind, what](const Neutral& n, void* out) -> Status {
    auto content = loss_scale_table().read_neutral(n, what);
    if (!content) return std::move(content.error());
    *static_cast<RobustLoss*>(out) = RobustLoss{kind, content->scale};
    return std::nullopt;
  };
  v.holds = [kind](const void* in) { return static_cast<const RobustLoss*>(in)->kind == kind; };
  v.write = [](const void* in) -> WriteResult {
    return loss_scale_table().write(LossScale{static_cast<const RobustLoss*>(in)->scale});
  };
  v.write_fields = [](PyObject* dict, const void* in) -> Status {
    const LossScale content{static_cast<const RobustLoss*>(in)->scale};
    return loss_scale_table().write_fields(dict, &content);
  };
  return v;
}

}  // namespace

const Enum<RobustLoss>& Describe<RobustLoss>::get() {
  static const auto table = Enum<RobustLoss>("RobustLoss")
                                .variant(no_loss_variant())
                                .variant(scaled_loss_variant("Huber", RobustLoss::Kind::Huber))
                                .variant(scaled_loss_variant("Cauchy", RobustLoss::Kind::Cauchy))
                                .variant(scaled_loss_variant("Arctan", RobustLoss::Kind::Arctan));
  return table;
}

const Enum<HandEyeMode>& Describe<HandEyeMode>::get() {
  static const auto table = Enum<HandEyeMode>("HandEyeMode")
                                .unit("EyeInHand", HandEyeMode::EyeInHand)
                                .unit("EyeToHand", HandEyeMode::EyeToHand);
  return table;
}

const Enum<DistortionKind>& Describe<DistortionKind>::get() {
  // Declared in the order of the variant indices that the neutral form accepts.
  static const auto table = [] {
    Enum<DistortionKind> t("DistortionKind");
    lumetra_core::for_each_distortion_model(
        [&]<class M>() { std::move(t).unit(M::kKindName, lumetra_optim::ir::kDistortionKindOf<M>); });
    return t;
  }();
  return table;
}

namespace {

// A plane normal: three numbers whose length is neither zero nor infinite. Such a
// normal gives no direction, and every use of the plane would turn it into NaN; the
// length is taken as computed, so a normal too short to square ([1e-300] * 3) counts
// as zero. A normal of any other length is kept as given.
struct PlaneNormalCodec : Codec<Eigen::Vector3d> {
  static ReadResult<Eigen::Vector3d> checked(ReadResult<Eigen::Vector3d> normal) {
    if (!normal) return normal;
    const double length = normal->norm();
    if (!(length > 0.0) || !std::isfinite(length)) {
      return std::unexpected(located("plane normal must have non-zero finite length"));
    }
    return normal;
  }
  static ReadResult<Eigen::Vector3d> read(PyObject* obj, const FieldOpts& opts = kNoOpts) {
    return checked(Codec<Eigen::Vector3d>::read(obj, opts));
  }
  static ReadResult<Eigen::Vector3d> read_neutral(const Neutral& v, const FieldOpts& opts = kNoOpts) {
    return checked(Codec<Eigen::Vector3d>::read_neutral(v, opts));
  }
};

}  // namespace

const Record<LaserPlane>& Describe<LaserPlane>::get() {
  static const auto table =
      Record<LaserPlane>("LaserPlane")
          .field_as<PlaneNormalCodec>("normal", &LaserPlane::normal, {.length_text = LengthText::MatrixArray})
          .field("distance", &LaserPlane::distance);
  return table;
}

const Record<SolveReport>& Describe<SolveReport>::get() {
  static const auto table = Record<SolveReport>("SolveReport")
                                .field("final_cost", &SolveReport::final_cost)
                                .field("num_iters", &SolveReport::num_iters);
  return table;
}

const Record<RobotPoseMeta>& Describe<RobotPoseMeta>::get() {
  static const auto table = Record<RobotPoseMeta>("RobotPoseMeta")
                                .field("base_se3_gripper", &RobotPoseMeta::base_se3_gripper,
                                       {.aliases = {"robot_pose"}});
  return table;
}

}  // namespace lumetra_python
