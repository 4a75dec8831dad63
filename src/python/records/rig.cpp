/*
 * Pairs payload keys with struct members for the rig calibration configurations, the two rig
 * exports and the upstream calibration. Each get() builds its table in a function-local static on
 * the first call and returns a reference to that one object, so the language guarantees a single
 * construction even with concurrent first calls, and the order in which source files initialise
 * their globals does not matter. The generic conversion layer walks these tables; nested members
 * are converted by the codec or table of their own type. A plain field leaves absence to the
 * member's type, while a defaulted one supplies the value itself.
 */
#include "python/records/rig.hpp"

namespace lumetra_python {

using lumetra_optim::ir::DistortionKind;
using lumetra_pipeline::rig::RigExtrinsicsConfig;
using lumetra_pipeline::rig::RigExtrinsicsExport;
using lumetra_pipeline::rig::PinholeMode;
using lumetra_pipeline::rig::ScheimpflugMode;
using lumetra_pipeline::rig::SensorMode;
using lumetra_pipeline::rig::HandeyeBaConfig;
using lumetra_pipeline::RigUpstreamCalibration;
using lumetra_pipeline::rig::RigHandeyeConfig;
using lumetra_pipeline::rig::RigHandeyeExport;
using lumetra_pipeline::rig::RigHandeyeIntrinsicsManualInit;

// The settings are all defaulted, so a payload holding just the tag is complete: {"kind":
// "Scheimpflug", "init_tilt_x": 0.1} sets one tilt and leaves the other five settings at the
// struct's own defaults.
const Record<ScheimpflugMode>& Describe<ScheimpflugMode>::get() {
  // The fallback values come from a default-constructed struct instead of literals, so changing an
  // initialiser in ScheimpflugMode changes the payload default with it. It has to be declared
  // before the table, which reads it while being built, and as an earlier static it is also
  // destroyed after the table.
  static const ScheimpflugMode defaults{};
  // The order of these calls is part of the format, because the settings may also be given by
  // position after the tag: the first is init_tilt_x, the second init_tilt_y, the third
  // fix_scheimpflug. Inserting a setting in the middle would shift the meaning of those behind it,
  // so new ones belong at the end.
  static const auto table =
      Record<ScheimpflugMode>("Scheimpflug")
          .defaulted("init_tilt_x", &ScheimpflugMode::init_tilt_x, defaults.init_tilt_x)
          .defaulted("init_tilt_y", &ScheimpflugMode::init_tilt_y, defaults.init_tilt_y)
          .defaulted("fix_scheimpflug", &ScheimpflugMode::fix_scheimpflug, defaults.fix_scheimpflug)
          .defaulted("distortion_mask_in_percam_ba", &ScheimpflugMode::distortion_mask_in_percam_ba,
                     defaults.distortion_mask_in_percam_ba)
          .defaulted("refine_scheimpflug_in_rig_ba", &ScheimpflugMode::refine_scheimpflug_in_rig_ba,
                     defaults.refine_scheimpflug_in_rig_ba)
          .defaulted("distortion_model", &ScheimpflugMode::distortion_model, defaults.distortion_model);
  return table;
}

// The value under "kind" selects the alternative. Pinhole carries no data and is registered as a
// unit; Scheimpflug hands its remaining keys to the ScheimpflugMode table. A new sensor
// alternative needs an entry here before a payload can name it.
const TaggedEnum<SensorMode>& Describe<SensorMode>::get() {
  static const auto table = TaggedEnum<SensorMode>("SensorMode", "kind")
                                .unit<PinholeMode>("Pinhole")
                                .record<ScheimpflugMode>("Scheimpflug");
  return table;
}

// Rejecting unknown keys matters most for "sensor", the one key with a default here: a misspelt
// "sensr" would otherwise be dropped and the rig calibrated as pinhole without any message.
const Record<RigExtrinsicsConfig>& Describe<RigExtrinsicsConfig>::get() {
  // The default is wrapped in SensorMode so that it has the type of the member, not that of the
  // single alternative.
  static const auto table = Record<RigExtrinsicsConfig>("RigExtrinsicsConfig")
                                .field("intrinsics", &RigExtrinsicsConfig::intrinsics)
                                .defaulted("sensor", &RigExtrinsicsConfig::sensor, SensorMode(PinholeMode{}))
                                .field("rig", &RigExtrinsicsConfig::rig)
                                .field("solver", &RigExtrinsicsConfig::solver)
                                .reject_unknown();
  return table;
}

// "sensors" and "image_manifest" treat absence differently: the first keeps its key with None, the
// second loses its key, so a consumer must test for the presence of "image_manifest" before
// indexing it.
const Record<RigExtrinsicsExport>& Describe<RigExtrinsicsExport>::get() {
  static const auto table =
      Record<RigExtrinsicsExport>("RigExtrinsicsExport")
          .field("kind", &RigExtrinsicsExport::kind)
          .field("cameras", &RigExtrinsicsExport::cameras)
          .field("sensors", &RigExtrinsicsExport::sensors)
          .field("cam_se3_rig", &RigExtrinsicsExport::cam_se3_rig)
          .field("rig_se3_target", &RigExtrinsicsExport::rig_se3_target)
          .field("mean_reproj_error", &RigExtrinsicsExport::mean_reproj_error)
          .field("per_cam_reproj_errors", &RigExtrinsicsExport::per_cam_reproj_errors)
          .field("per_feature_residuals", &RigExtrinsicsExport::per_feature_residuals)
          .field("image_manifest", &RigExtrinsicsExport::image_manifest, {.omit_when_absent = true});
  return table;
}

// Nested in RigHandeyeConfig as "handeye_ba". Leaving out "refine_scheimpflug" means false,
// whereas "refine_cam_se3_rig" has no fallback and must be stated by the caller.
const Record<HandeyeBaConfig>& Describe<HandeyeBaConfig>::get() {
  static const auto table = Record<HandeyeBaConfig>("HandeyeBaConfig")
                                .field("robot_poses", &HandeyeBaConfig::robot_poses)
                                .field("refine_cam_se3_rig", &HandeyeBaConfig::refine_cam_se3_rig)
                                .defaulted("refine_scheimpflug", &HandeyeBaConfig::refine_scheimpflug, false)
                                .reject_unknown();
  return table;
}

// The entries are plain fields although each may be missing, since the optional member types
// already express absence. A caller can thus supply, say, the intrinsics alone, and the other two
// arrive as absent instead of as empty lists.
const Record<RigHandeyeIntrinsicsManualInit>& Describe<RigHandeyeIntrinsicsManualInit>::get() {
  static const auto table =
      Record<RigHandeyeIntrinsicsManualInit>("RigHandeyeIntrinsicsManualInit")
          .field("per_cam_intrinsics", &RigHandeyeIntrinsicsManualInit::per_cam_intrinsics)
          .field("per_cam_distortion", &RigHandeyeIntrinsicsManualInit::per_cam_distortion)
          .field("per_cam_sensors", &RigHandeyeIntrinsicsManualInit::per_cam_sensors);
  return table;
}

// Rejection covers the keys of this level only, and nested records follow their own rule: an extra
// key inside "handeye_ba" fails, while one inside "manual_init" is ignored. "manual_init" needs no
// default because absence is a value of its member, unlike "sensor", where a missing key has to
// become a concrete mode.
const Record<RigHandeyeConfig>& Describe<RigHandeyeConfig>::get() {
  static const auto table = Record<RigHandeyeConfig>("RigHandeyeConfig")
                                .field("intrinsics", &RigHandeyeConfig::intrinsics)
                                .field("manual_init", &RigHandeyeConfig::manual_init)
                                .defaulted("sensor", &RigHandeyeConfig::sensor, SensorMode(PinholeMode{}))
                                .field("rig", &RigHandeyeConfig::rig)
                                .field("handeye_init", &RigHandeyeConfig::handeye_init)
                                .field("solver", &RigHandeyeConfig::solver)
                                .field("handeye_ba", &RigHandeyeConfig::handeye_ba)
                                .reject_unknown();
  return table;
}

// This table serves both directions, so a change of key affects results already stored as well as
// new ones. A dict without "rig_se3_target" and "per_feature_residuals" still reads, giving an
// empty vector and empty residuals; turning either into a plain field would refuse such a dict.
const Record<RigHandeyeExport>& Describe<RigHandeyeExport>::get() {
  static const auto table =
      Record<RigHandeyeExport>("RigHandeyeExport")
          .field("kind", &RigHandeyeExport::kind)
          .field("cameras", &RigHandeyeExport::cameras)
          .field("sensors", &RigHandeyeExport::sensors)
          .field("cam_se3_rig", &RigHandeyeExport::cam_se3_rig)
          .defaulted("rig_se3_target", &RigHandeyeExport::rig_se3_target, std::vector<lumetra_core::Iso3>{})
          .field("handeye_mode", &RigHandeyeExport::handeye_mode)
          .field("gripper_se3_rig", &RigHandeyeExport::gripper_se3_rig)
          .field("rig_se3_base", &RigHandeyeExport::rig_se3_base)
          .field("base_se3_target", &RigHandeyeExport::base_se3_target)
          .field("gripper_se3_target", &RigHandeyeExport::gripper_se3_target)
          .field("robot_deltas", &RigHandeyeExport::robot_deltas)
          .field("mean_reproj_error", &RigHandeyeExport::mean_reproj_error)
          .field("per_cam_reproj_errors", &RigHandeyeExport::per_cam_reproj_errors)
          .defaulted("per_feature_residuals", &RigHandeyeExport::per_feature_residuals,
                     lumetra_core::PerFeatureResiduals{})
          .field("image_manifest", &RigHandeyeExport::image_manifest, {.omit_when_absent = true});
  return table;
}

// Read as the "upstream" part of the laser-line device input. A rig extrinsics export does not fit
// as it stands: it has "cameras", where this table wants "intrinsics" and "distortion" as separate
// keys, and its "sensors" may be None.
const Record<RigUpstreamCalibration>& Describe<RigUpstreamCalibration>::get() {
  static const auto table = Record<RigUpstreamCalibration>("RigUpstreamCalibration")
                                .field("intrinsics", &RigUpstreamCalibration::intrinsics)
                                .field("distortion", &RigUpstreamCalibration::distortion)
                                .field("sensors", &RigUpstreamCalibration::sensors)
                                .field("cam_se3_rig", &RigUpstreamCalibration::cam_se3_rig)
                                .field("rig_se3_target", &RigUpstreamCalibration::rig_se3_target);
  return table;
}

}  // namespace lumetra_python
