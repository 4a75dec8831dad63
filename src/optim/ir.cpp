/*
 * Builds the description of an optimisation problem and checks that it is consistent. Parameter
 * blocks are appended and identified by their position, and residual blocks refer to them by that
 * id. Each factor kind derives the ordered slots it expects, the camera's blocks first and then
 * those of its chain, and a residual must list its parameters in the same order. `validate` checks
 * the parameter blocks first, then matches each residual against its factor's slots, and returns
 * the first mismatch as an invalid-input error.
 */
#include "optim/ir.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/numfmt.hpp"

namespace lumetra_optim::ir {

namespace {

// Visitors below mix a lambda for one exact type with a generic `const auto&` one; overload
// resolution prefers the non-template lambda, so the generic body is not instantiated for that
// type.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};

// The seven entries are a quaternion and a translation, hence 7 stored numbers for a pose with 6
// degrees of freedom.
constexpr ParamSlotSpec kSe3(const char* name) { return {name, 7, ManifoldKind::SE3}; }
constexpr ParamSlotSpec kRobotDelta{"robot_delta", 6, ManifoldKind::Euclidean};
constexpr ParamSlotSpec kPlaneNormal{"plane_normal", 3, ManifoldKind::S2};
constexpr ParamSlotSpec kPlaneDistance{"plane_distance", 1, ManifoldKind::Euclidean};

// Dimension a manifold requires, or none for Euclidean (any dimension).
std::optional<std::size_t> manifold_dim(ManifoldKind kind) {
  switch (kind) {
    case ManifoldKind::Euclidean: return std::nullopt;
    case ManifoldKind::SE3: return 7;
    case ManifoldKind::SO3: return 4;
    case ManifoldKind::S2: return 3;
  }
  // Reached only by a value outside the enumerators, which then gets no dimension requirement.
  return std::nullopt;
}

error::Error invalid(std::string reason) { return error::Error::invalid_input(std::move(reason)); }

// Everything a factor's slot list depends on: the factor's kind, its camera's
// distortion model and sensor, and its chain's kind. Residuals of equal shape have
// equal slots, so `validate` builds the list once per run of equal shapes.
struct SlotShape {
  // Variant index of the factor. The chain index below has meaning only beside it, because
  // reprojection and laser chains are different variants whose indices overlap.
  std::size_t factor = 0;
  DistortionKind distortion = DistortionKind::None;
  bool tilted_sensor = false;
  std::size_t chain = 0;

  bool operator==(const SlotShape&) const = default;
};

SlotShape slot_shape(const FactorKind& factor) {
  SlotShape shape;
  shape.factor = factor.value.index();
  // The tangent prior has neither camera nor chain, so its shape keeps the defaults; the factor
  // index alone tells it apart.
  std::visit(Overload{
                 [&](const Se3TangentPrior&) {},
                 [&](const auto& f) {
                   shape.distortion = f.camera.distortion;
                   shape.tilted_sensor = f.camera.tilted_sensor;
                   shape.chain = f.chain.value.index();
                 },
             },
             factor.value);
  return shape;
}

}  // namespace

std::string ParamId::debug() const { return fmt::format("ParamId({})", value); }

std::string_view debug_name(ManifoldKind kind) {
  switch (kind) {
    case ManifoldKind::Euclidean: return "Euclidean";
    case ManifoldKind::SE3: return "SE3";
    case ManifoldKind::SO3: return "SO3";
    case ManifoldKind::S2: return "S2";
  }
  return "?";
}

std::string_view debug_name(DistortionKind kind) {
  return visit_model(kind, []<class M>() { return std::string_view(M::kName); });
}

std::size_t distortion_dim(DistortionKind kind) {
  return visit_model(kind, []<class M>() { return M::kNumParams; });
}

std::string_view debug_name(HandEyeMode mode) {
  return mode == HandEyeMode::EyeInHand ? "EyeInHand" : "EyeToHand";
}

std::string_view debug_name(RobustLoss::Kind kind) {
  switch (kind) {
    case RobustLoss::Kind::None: return "None";
    case RobustLoss::Kind::Huber: return "Huber";
    case RobustLoss::Kind::Cauchy: return "Cauchy";
    case RobustLoss::Kind::Arctan: return "Arctan";
  }
  return "?";
}

// The indices are pushed in ascending order without repeats, which is the order `is_fixed`
// searches by; n = 0 gives an empty mask.
FixedMask FixedMask::all_fixed(std::size_t n) {
  FixedMask m;
  m.indices_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) m.indices_.push_back(i);
  return m;
}

FixedMask FixedMask::fix_indices(std::vector<std::size_t> indices) {
  // Sorting comes first because std::unique drops only adjacent repeats: {3, 1, 3} becomes {1, 3,
  // 3}, then {1, 3}. The sorted result is also what the binary search in `is_fixed` requires.
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  FixedMask m;
  m.indices_ = std::move(indices);
  return m;
}

bool FixedMask::is_fixed(std::size_t index) const {
  return std::binary_search(indices_.begin(), indices_.end(), index);
}

// Optional blocks are left out rather than kept as empty slots, so the position of every slot
// after the intrinsics depends on the distortion model and the sensor flag.
std::vector<ParamSlotSpec> CameraModelDesc::param_slots() const {
  std::vector<ParamSlotSpec> slots;
  slots.push_back({"intrinsics", 4, ManifoldKind::Euclidean});
  if (const std::size_t dim = distortion_dim(distortion); dim != 0) {
    slots.push_back({"distortion", dim, ManifoldKind::Euclidean});
  }
  if (tilted_sensor) slots.push_back({"sensor", 2, ManifoldKind::Euclidean});
  return slots;
}

std::vector<ParamSlotSpec> ReprojChain::slots() const {
  return std::visit(
      Overload{
          [](const Direct&) { return std::vector<ParamSlotSpec>{kSe3("camera_se3_target")}; },
          [](const Rig&) { return std::vector<ParamSlotSpec>{kSe3("extrinsics"), kSe3("pose")}; },
          [](const HandEye&) {
            return std::vector<ParamSlotSpec>{kSe3("extrinsics"), kSe3("handeye"), kSe3("target")};
          },
          [](const HandEyeWithDelta&) {
            return std::vector<ParamSlotSpec>{kSe3("extrinsics"), kSe3("handeye"), kSe3("target"),
                                              kRobotDelta};
          },
      },
      value);
}

// The robot correction comes last, so the first five slots are the same with and without it.
std::vector<ParamSlotSpec> LaserChain::slots() const {
  return std::visit(
      Overload{
          [](const Direct&) {
            return std::vector<ParamSlotSpec>{kSe3("camera_se3_target"), kPlaneNormal,
                                              kPlaneDistance};
          },
          [](const HandEye&) {
            return std::vector<ParamSlotSpec>{kSe3("cam_se3_rig"), kSe3("handeye"),
                                              kSe3("target_ref"), kPlaneNormal, kPlaneDistance};
          },
          [](const HandEyeWithDelta&) {
            return std::vector<ParamSlotSpec>{kSe3("cam_se3_rig"), kSe3("handeye"),
                                              kSe3("target_ref"), kPlaneNormal, kPlaneDistance,
                                              kRobotDelta};
          },
      },
      value);
}

std::string_view FactorKind::name() const {
  return std::visit(Overload{
                        [](const ReprojPoint&) { return std::string_view("ReprojPoint"); },
                        [](const LaserPointToPlane&) { return std::string_view("LaserPointToPlane"); },
                        [](const LaserLineDistance&) { return std::string_view("LaserLineDistance"); },
                        [](const Se3TangentPrior&) { return std::string_view("Se3TangentPrior"); },
                    },
                    value);
}

std::size_t FactorKind::residual_dim() const {
  return std::visit([](const auto& f) { return std::decay_t<decltype(f)>::kResidualDim; }, value);
}

// Example: a ReprojPoint whose distortion has no parameters, with a tilted sensor and a Rig chain,
// expects intrinsics, sensor, extrinsics, pose.
std::vector<ParamSlotSpec> FactorKind::param_slots() const {
  auto camera_then_chain = [](const CameraModelDesc& camera, std::vector<ParamSlotSpec> chain) {
    std::vector<ParamSlotSpec> slots = camera.param_slots();
    slots.insert(slots.end(), chain.begin(), chain.end());
    return slots;
  };
  return std::visit(
      Overload{
          [](const Se3TangentPrior&) { return std::vector<ParamSlotSpec>{kRobotDelta}; },
          // A point or laser factor: its camera's blocks, then its chain's.
          [&](const auto& f) { return camera_then_chain(f.camera, f.chain.slots()); },
      },
      value);
}

// Appends without checking anything; a wrong dimension, fixed index or bound is reported only by
// `validate`.
ParamId ProblemIR::add_param_block(std::string_view name, std::size_t dim, ManifoldKind manifold,
                                   FixedMask fixed, std::optional<std::vector<Bound>> bounds) {
  // Taken before the push, so the size equals the index the new block will have.
  ParamId id{params.size()};
  params.push_back(ParamBlock{std::string(name), dim, manifold, std::move(fixed),
                              std::move(bounds), id});
  return id;
}

error::Result<void> ProblemIR::validate() const {
  using lumetra_core::numfmt::Num;

  for (std::size_t i = 0; i < params.size(); ++i) {
    const ParamBlock& p = params[i];
    // Residuals use an id directly as an index into `params`, so each block's id must equal its
    // position.
    if (p.id.value != i) {
      return std::unexpected(
          invalid(fmt::format("param id mismatch: expected {}, got {}", i, p.id.debug())));
    }
    if (auto need = manifold_dim(p.manifold); need && *need != p.dim) {
      return std::unexpected(invalid(fmt::format("param {} manifold {} incompatible with dim {}",
                                                 p.name, debug_name(p.manifold), p.dim)));
    }
    for (std::size_t idx : p.fixed.indices()) {
      if (idx >= p.dim) {
        return std::unexpected(
            invalid(fmt::format("param {} fixed index {} out of range", p.name, idx)));
      }
    }
    if (p.bounds) {
      // Equal limits pass, and so do several bounds on the same index.
      for (const Bound& b : *p.bounds) {
        if (b.index >= p.dim) {
          return std::unexpected(
              invalid(fmt::format("param {} bound index {} out of range", p.name, b.index)));
        }
        // Written so that a NaN limit fails too: every comparison with NaN is false.
        if (!(b.lower <= b.upper)) {
          return std::unexpected(invalid(fmt::format("param {} bound lower {} > upper {}", p.name,
                                                     Num{b.lower}, Num{b.upper})));
        }
      }
    }
  }

  // Slots of the most recent shape, kept across iterations. Only neighbouring residuals share
  // them: shapes A, A, B, A build the list three times.
  std::vector<ParamSlotSpec> slots;
  std::optional<SlotShape> slots_shape;
  for (std::size_t r = 0; r < residuals.size(); ++r) {
    const ResidualBlock& rb = residuals[r];
    const std::size_t expected_dim = rb.factor.residual_dim();
    if (rb.residual_dim != expected_dim) {
      return std::unexpected(
          invalid(fmt::format("residual {} dim {} does not match factor expectation {}", r,
                              rb.residual_dim, expected_dim)));
    }
    // Must run before the slot comparison below, which indexes `params` by these ids without a
    // check of its own.
    for (const ParamId& id : rb.params) {
      if (id.value >= params.size()) {
        return std::unexpected(
            invalid(fmt::format("residual {} references missing param {}", r, id.debug())));
      }
    }
    // An empty optional differs from every shape, so the first residual always builds its list.
    if (const SlotShape shape = slot_shape(rb.factor); shape != slots_shape) {
      slots = rb.factor.param_slots();
      slots_shape = shape;
    }
    const std::string_view factor_name = rb.factor.name();
    // Equal counts are what let the loop below read `rb.params[s]` for every slot; the message
    // lists the expected names in order.
    if (rb.params.size() != slots.size()) {
      std::string names;
      for (std::size_t s = 0; s < slots.size(); ++s) {
        if (s > 0) names += ", ";
        names += slots[s].name;
      }
      return std::unexpected(invalid(fmt::format("{} factor requires {} params [{}], got {}",
                                                 factor_name, slots.size(), names,
                                                 rb.params.size())));
    }
    for (std::size_t s = 0; s < slots.size(); ++s) {
      const ParamSlotSpec& slot = slots[s];
      const ParamBlock& p = params[rb.params[s].value];
      // Dimension and manifold must both match: a 3-entry Euclidean block is refused for
      // `plane_normal`, which needs S2. Names are not compared, so two swapped SE3 blocks, such as
      // `extrinsics` and `pose`, pass unnoticed.
      if (p.dim != slot.dim || p.manifold != slot.manifold) {
        return std::unexpected(
            invalid(fmt::format("{} factor expects {}D {} {}, got dim={} manifold={}", factor_name,
                                slot.dim, debug_name(slot.manifold), slot.name, p.dim,
                                debug_name(p.manifold))));
      }
    }
  }
  // A description without parameters and residuals also ends here, as valid.
  return {};
}

}  // namespace lumetra_optim::ir
