// `_lumetra_testing`: a test-only module built beside `_lumetra` in the build tree and
// never installed. It exposes binding internals to the Python tests: the payload
// converter, through small records that use every field kind.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "core/fault.hpp"
#include "pipeline/laser/device_problem.hpp"
#include "pipeline/laser/joint_problem.hpp"
#include "pipeline/laser/rig_problem.hpp"
#include "pipeline/planar/handeye_problem.hpp"
#include "pipeline/planar/intrinsics_problem.hpp"
#include "pipeline/planar/scheimpflug_problem.hpp"
#include "pipeline/rig/extrinsics_problem.hpp"
#include "pipeline/rig/handeye_problem.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/pyref.hpp"
#include "python/state.hpp"
#include "python/records/camera.hpp"
#include "python/records/camera_params.hpp"
#include "python/records/config.hpp"
#include "python/records/core.hpp"
#include "python/records/handeye.hpp"
#include "python/records/laser.hpp"
#include "python/records/manifest.hpp"
#include "python/records/planar.hpp"
#include "python/records/residual.hpp"
#include "python/records/rig.hpp"
#include "python/records/rig_laser.hpp"
#include "python/records/scheimpflug.hpp"
#include "python/records/solver.hpp"
#include "python/records/view.hpp"

namespace lumetra_python::module {
namespace {

// A solver-like configuration: rejects unknown keys, every key required.
struct NoLoss {};
// Holds the one field that three loss types share. It is no alternative of the variant and has no
// table of its own.
struct ScaledLoss {
  double scale = 0.0;
};
// Deriving without adding anything still makes a distinct type, so the variant can tell a Huber
// from a Cauchy with the same scale and each can have its own table.
struct Huber : ScaledLoss {};
struct Cauchy : ScaledLoss {};
struct Arctan : ScaledLoss {};
using Loss = std::variant<NoLoss, Huber, Cauchy, Arctan>;

// A default-constructed value holds NoLoss, the variant's first alternative.
struct Config {
  std::uint64_t max_iters = 0;
  std::uint64_t verbosity = 0;
  Loss robust_loss;
};

// The payload spelling comes from the strings in the table below, so renaming an enumerator here
// does not change what Python sees.
enum class Mode { EyeInHand, EyeToHand };

// A data record with one field of each kind; ignores unknown keys.
struct Sample {
  std::uint32_t iters = 0;
  bool flag = false;
  double x = 0.0;
  std::string label;
  std::vector<double> values;             // ordered data: no sets
  std::vector<std::uint64_t> indices;     // an index list: sets accepted
  Eigen::Vector2d pixel = Eigen::Vector2d::Zero();
  std::optional<Eigen::Matrix3d> matrix;  // left out of the output when absent
  // Registered without the omit option that `matrix` has, so the two optionals cover both
  // settings.
  std::optional<lumetra_core::Iso3> pose;
  // The initial value here is all zeros, but the table's default is {0, 0, 1}: a payload without
  // "normal" gives the unit z vector, while a plain `Sample{}` in C++ holds zeros.
  std::array<double, 3> normal{};         // length errors worded as a matrix array
  double tilt_x = 0.0;                    // alias tau_x
  Mode mode = Mode::EyeInHand;
  std::vector<std::vector<double>> rows;
};

// A record tagged by "kind", read through the neutral form.
enum class DistKind { None, BrownConrady5, Rational8, ThinPrism9, Division1 };
// Serves as a nested record inside Tilted, where a default for the whole mask stands in when the
// key is missing.
struct TiltMask {
  bool tilt_x = false;
  bool tilt_y = false;
};
// The member order matters, because the table of Tilted fills this mask by position.
struct DistMask {
  bool k1 = false, k2 = false, k3 = false, p1 = false, p2 = false;
};
// Carries no data; as an alternative of Sensor, its type alone is the information.
struct Pinhole {};
struct Tilted {
  double init_tilt_x = 0.0;
  double init_tilt_y = 0.0;
  TiltMask fix_scheimpflug;
  // A plain `Tilted{}` has every flag false, whereas a payload that leaves this key out gets the
  // table's default with k3, p1 and p2 set.
  DistMask distortion_mask_in_percam_ba;
  bool refine_scheimpflug_in_rig_ba = false;
  DistKind distortion_model = DistKind::BrownConrady5;
};
using Sensor = std::variant<Pinhole, Tilted>;

// No fields at all, unknown keys rejected.
struct Empty {};

struct Holder {
  Pinhole marker;  // a zero-size member, written as None
  // Nests a tagged enumeration inside an optional inside a record, so the three codecs are used
  // together.
  std::optional<Sensor> sensor;
  std::vector<std::uint32_t> counts;
};

}  // namespace
}  // namespace lumetra_python::module

namespace lumetra_python {

using namespace module;

// Declares the specialisation only; the definitions of `get` follow below. A specialisation has to
// be declared before anything uses it, and tables refer to one another (Config to Loss, Holder to
// Sensor), so the declarations are made together first.
#define TEST_DESCRIBE(T, Table)          \
  template <>                            \
  struct Describe<T> {                   \
    static const Table<T>& get();        \
  };
// NoLoss and Pinhole are not in the list: they occur only as unit alternatives or through an
// explicitly named codec, and neither needs a field table.
TEST_DESCRIBE(Huber, Record)
TEST_DESCRIBE(Cauchy, Record)
TEST_DESCRIBE(Arctan, Record)
TEST_DESCRIBE(Loss, Enum)
TEST_DESCRIBE(Config, Record)
TEST_DESCRIBE(Mode, Enum)
TEST_DESCRIBE(Sample, Record)
TEST_DESCRIBE(DistKind, Enum)
TEST_DESCRIBE(TiltMask, Record)
TEST_DESCRIBE(DistMask, Record)
TEST_DESCRIBE(Tilted, Record)
TEST_DESCRIBE(Sensor, TaggedEnum)
TEST_DESCRIBE(Holder, Record)
TEST_DESCRIBE(Empty, Record)
#undef TEST_DESCRIBE

template <class L>
const Record<L>& scaled(const char* name) {
  // Each L has its own static table, built on the first call and kept for the process. `name`
  // counts only on that first call, so a type must always be asked for with the same name.
  // `&L::scale` names the inherited member, so its type is a pointer to a member of ScaledLoss.
  static const auto table = Record<L>(name).field("scale", &L::scale);
  return table;
}
// These three give the shared builder a fixed name per type, which keeps its name-once rule.
const Record<Huber>& Describe<Huber>::get() { return scaled<Huber>("Huber"); }
const Record<Cauchy>& Describe<Cauchy>::get() { return scaled<Cauchy>("Cauchy"); }
const Record<Arctan>& Describe<Arctan>::get() { return scaled<Arctan>("Arctan"); }

// Mixes both kinds of alternative: "None" is a bare name without data, the other three lead to a
// record with a scale. The table's own name is "RobustLoss", not the C++ name.
const Enum<Loss>& Describe<Loss>::get() {
  static const auto table = Enum<Loss>("RobustLoss")
                                .unit<NoLoss>("None")
                                .record<Huber>("Huber")
                                .record<Cauchy>("Cauchy")
                                .record<Arctan>("Arctan");
  return table;
}

const Record<Config>& Describe<Config>::get() {
  // No key has a default here, and the closing `reject_unknown` makes a misspelled key an error
  // instead of letting it pass unnoticed.
  static const auto table = Record<Config>("SolverConfig")
                                .field("max_iters", &Config::max_iters)
                                .field("verbosity", &Config::verbosity)
                                .field("robust_loss", &Config::robust_loss)
                                .reject_unknown();
  return table;
}

const Enum<Mode>& Describe<Mode>::get() {
  static const auto table =
      Enum<Mode>("HandEyeMode").unit("EyeInHand", Mode::EyeInHand).unit("EyeToHand", Mode::EyeToHand);
  return table;
}

const Record<Sample>& Describe<Sample>::get() {
  // Keys registered with `defaulted` fall back to the value given here, not to the member's
  // initial value. The options switch on single behaviours: sets for `indices`, omission for
  // `matrix`, the wording of length errors for `normal`, and a second accepted key for `tilt_x`.
  static const auto table =
      Record<Sample>("Sample")
          .field("iters", &Sample::iters)
          .field("flag", &Sample::flag)
          .field("x", &Sample::x)
          .field("label", &Sample::label)
          .field("values", &Sample::values)
          .defaulted("indices", &Sample::indices, std::vector<std::uint64_t>{}, {.accept_sets = true})
          .field("pixel", &Sample::pixel)
          .field("matrix", &Sample::matrix, {.omit_when_absent = true})
          .field("pose", &Sample::pose)
          .defaulted("normal", &Sample::normal, std::array<double, 3>{0.0, 0.0, 1.0},
                     {.length_text = LengthText::MatrixArray})
          .defaulted("tilt_x", &Sample::tilt_x, 0.0, {.aliases = {"tau_x"}})
          .defaulted("mode", &Sample::mode, Mode::EyeInHand)
          .defaulted("rows", &Sample::rows, std::vector<std::vector<double>>{})
          .check([](Sample& s) -> std::optional<std::string> {
            // The hook answers with a message to refuse the record and with an empty optional to
            // accept it. The comparison is exact, so "Reject" passes.
            if (s.label == "reject") return "label must not be `reject`";
            return std::nullopt;
          });
  return table;
}

const Enum<DistKind>& Describe<DistKind>::get() {
  // The names are lower case with underscores, unlike those of the other enumerations here; the
  // "none" of this table and the "None" of the loss table are different strings.
  static const auto table = Enum<DistKind>("DistortionKind")
                                .unit("none", DistKind::None)
                                .unit("brown_conrady5", DistKind::BrownConrady5)
                                .unit("rational8", DistKind::Rational8)
                                .unit("thin_prism9", DistKind::ThinPrism9)
                                .unit("division1", DistKind::Division1);
  return table;
}

const Record<TiltMask>& Describe<TiltMask>::get() {
  // The table is named after the library's mask, but it describes the local TiltMask. The
  // library's own type is reached through `library_record`.
  static const auto table = Record<TiltMask>("ScheimpflugFixMask")
                                .field("tilt_x", &TiltMask::tilt_x)
                                .field("tilt_y", &TiltMask::tilt_y);
  return table;
}

const Record<DistMask>& Describe<DistMask>::get() {
  static const auto table = Record<DistMask>("DistortionFixMask")
                                .field("k1", &DistMask::k1)
                                .field("k2", &DistMask::k2)
                                .field("k3", &DistMask::k3)
                                .field("p1", &DistMask::p1)
                                .field("p2", &DistMask::p2);
  return table;
}

const Record<Tilted>& Describe<Tilted>::get() {
  // Every key has a default, so a payload may name just the values it wants to change. The
  // distortion mask is filled in member order k1, k2, k3, p1, p2, so {false, false, true, true,
  // true} leaves k1 and k2 unset and sets the other three.
  static const auto table =
      Record<Tilted>("Scheimpflug")
          .defaulted("init_tilt_x", &Tilted::init_tilt_x, 0.0)
          .defaulted("init_tilt_y", &Tilted::init_tilt_y, 0.0)
          .defaulted("fix_scheimpflug", &Tilted::fix_scheimpflug, TiltMask{})
          .defaulted("distortion_mask_in_percam_ba", &Tilted::distortion_mask_in_percam_ba,
                     DistMask{false, false, true, true, true})
          .defaulted("refine_scheimpflug_in_rig_ba", &Tilted::refine_scheimpflug_in_rig_ba, false)
          .defaulted("distortion_model", &Tilted::distortion_model, DistKind::BrownConrady5);
  return table;
}

const TaggedEnum<Sensor>& Describe<Sensor>::get() {
  // The value under "kind" chooses the alternative: "Scheimpflug" leads to the Tilted record and
  // "Pinhole" to the empty one. The tag is the string given here, not the C++ type name.
  static const auto table =
      TaggedEnum<Sensor>("SensorMode", "kind").unit<Pinhole>("Pinhole").record<Tilted>("Scheimpflug");
  return table;
}

const Record<Holder>& Describe<Holder>::get() {
  // The codec of the marker is named explicitly because Pinhole has no Describe specialisation
  // from which one could be found.
  static const auto table = Record<Holder>("Holder")
                                .field_as<UnitCodec<Pinhole>>("_marker", &Holder::marker)
                                .field("sensor", &Holder::sensor)
                                .defaulted("counts", &Holder::counts, std::vector<std::uint32_t>{});
  return table;
}

const Record<Empty>& Describe<Empty>::get() {
  // With no fields, every key is an unknown one, so rejecting unknown keys leaves no key that this
  // record accepts.
  static const auto table = Record<Empty>("Empty").reject_unknown();
  return table;
}

}  // namespace lumetra_python

namespace {

using lumetra_python::Ref;

// Reads with the same `parse_payload` and writes with the same `write_payload` as the real
// functions, so what the tests see here holds for those as well. A failed parse has already set
// the Python error; a failed write only returns a message, which is raised here.
template <class T>
PyObject* roundtrip_as(PyObject* payload, bool write_back) {
  auto value = lumetra_python::parse_payload<T>("input", payload);
  if (!value) return nullptr;
  // Stopping here lets a test look at the read alone, without the cost or the errors of a write.
  if (!write_back) Py_RETURN_NONE;
  auto out = lumetra_python::write_payload(*value);
  if (!out) return lumetra_python::runtime_err("failed to convert output to Python object: " + out.error().message);
  return out->release();
}

// The same, but the payload is first taken into the neutral form and read from there,
// as a value nested inside a key-tagged enumeration is.
template <class T>
PyObject* neutral_roundtrip_as(PyObject* payload, bool write_back) {
  auto tree = lumetra_python::to_neutral(payload);
  // A failure to build the tree is wrapped into the result type of the read, so the single check
  // below reports both kinds of failure in the same way.
  auto value = tree ? lumetra_python::Codec<T>::read_neutral(*tree)
                    : lumetra_python::ReadResult<T>(std::unexpected(tree.error()));
  if (!value) {
    // `read_neutral` returns its error as a value, so the Python exception has to be raised here;
    // `parse_payload` does that by itself.
    lumetra_python::raise_payload_error("input", value.error());
    return nullptr;
  }
  if (!write_back) Py_RETURN_NONE;
  auto out = lumetra_python::write_payload(*value);
  if (!out) return lumetra_python::runtime_err("failed to convert output to Python object: " + out.error().message);
  return out->release();
}

// roundtrip(kind, payload, write_back=True): reads the payload as the named record and
// writes it back (or returns None).
PyObject* roundtrip(PyObject* self, PyObject* args) {
  // The functions of this module are plain method records without the function table's entry
  // points, so each one sets up the guard itself. `self` is the module object, whose state the
  // guard makes active.
  return lumetra_python::guarded(self, [&]() -> PyObject* {
    const char* kind = nullptr;
    PyObject* payload = nullptr;
    // An int and not a bool, because the "p" format writes through an int pointer. When the
    // argument is left out the parser does not touch it, so the initial 1 is the default.
    int write_back = 1;
    if (!PyArg_ParseTuple(args, "sO|p:roundtrip", &kind, &payload, &write_back)) return nullptr;
    // The view looks into the string object held by `args`, which outlives this call, so no copy
    // is needed.
    const std::string_view k = kind;
    using namespace lumetra_python::module;
    // Each name selects one instance of the template, since the record type must be known at
    // compile time. A new test record needs a line here as well as its table.
    if (k == "iso3") return roundtrip_as<lumetra_core::Iso3>(payload, write_back != 0);
    if (k == "poses") return roundtrip_as<std::vector<lumetra_core::Iso3>>(payload, write_back != 0);
    if (k == "camera") return roundtrip_as<lumetra_core::PinholeCamera>(payload, write_back != 0);
    if (k == "cameras") return roundtrip_as<std::vector<lumetra_core::PinholeCamera>>(payload, write_back != 0);
    if (k == "brown_conrady5") return roundtrip_as<lumetra_core::BrownConrady5>(payload, write_back != 0);
    if (k == "intrinsics") return roundtrip_as<lumetra_core::FxFyCxCySkew>(payload, write_back != 0);
    if (k == "scheimpflug") return roundtrip_as<lumetra_core::ScheimpflugParams>(payload, write_back != 0);
    if (k == "config") return roundtrip_as<Config>(payload, write_back != 0);
    if (k == "loss") return roundtrip_as<Loss>(payload, write_back != 0);
    if (k == "mode") return roundtrip_as<Mode>(payload, write_back != 0);
    if (k == "sample") return roundtrip_as<Sample>(payload, write_back != 0);
    if (k == "sensor") return roundtrip_as<Sensor>(payload, write_back != 0);
    // The same type as "sensor", but read by way of the neutral tree, so a test can compare the
    // two routes on one payload.
    if (k == "sensor_neutral") return neutral_roundtrip_as<Sensor>(payload, write_back != 0);
    if (k == "rig_sensor") return roundtrip_as<lumetra_pipeline::rig::SensorMode>(payload, write_back != 0);
    if (k == "rig_handeye_config") {
      return roundtrip_as<lumetra_pipeline::rig::RigHandeyeConfig>(payload, write_back != 0);
    }
    if (k == "empty") return roundtrip_as<Empty>(payload, write_back != 0);
    if (k == "holder") return roundtrip_as<Holder>(payload, write_back != 0);
    if (k == "dist_kind") return roundtrip_as<DistKind>(payload, write_back != 0);
    // The kinds from here to "matrix3" are bare values with no record around them, which tests the
    // basic codecs on their own.
    if (k == "u32") return roundtrip_as<std::uint32_t>(payload, write_back != 0);
    if (k == "u64") return roundtrip_as<std::uint64_t>(payload, write_back != 0);
    if (k == "f64") return roundtrip_as<double>(payload, write_back != 0);
    if (k == "bool") return roundtrip_as<bool>(payload, write_back != 0);
    if (k == "str") return roundtrip_as<std::string>(payload, write_back != 0);
    if (k == "matrix3") return roundtrip_as<Eigen::Matrix3d>(payload, write_back != 0);
    if (k == "camera_params") return roundtrip_as<lumetra_core::CameraParams>(payload, write_back != 0);
    if (k == "target_residual") return roundtrip_as<lumetra_core::TargetFeatureResidual>(payload, write_back != 0);
    if (k == "laser_residual") return roundtrip_as<lumetra_core::LaserFeatureResidual>(payload, write_back != 0);
    if (k == "histogram") return roundtrip_as<lumetra_core::FeatureResidualHistogram>(payload, write_back != 0);
    if (k == "per_feature_residuals") return roundtrip_as<lumetra_core::PerFeatureResiduals>(payload, write_back != 0);
    if (k == "image_manifest") return roundtrip_as<lumetra_core::ImageManifest>(payload, write_back != 0);
    if (k == "frame_ref") return roundtrip_as<lumetra_core::FrameRef>(payload, write_back != 0);
    // Reached only when no name above matched; the exception says which name was asked for.
    PyErr_Format(PyExc_KeyError, "no test record %s", kind);
    return nullptr;
  });
}

// describe(obj): how a value is named in the neutral form's "invalid type" messages.
PyObject* describe(PyObject* self, PyObject* obj) {
  return lumetra_python::guarded(self, [&]() -> PyObject* {
    auto n = lumetra_python::to_neutral(obj);
    // An object that has no neutral form is reported as a TypeError with the converter's own
    // message.
    if (!n) return lumetra_python::raise_type_error(n.error().message);
    // The qualified name is needed: an unqualified `describe` would find this function itself and
    // not the one that words a neutral value.
    return PyUnicode_FromString(lumetra_python::describe(*n).c_str());
  });
}

// The library's shared configuration and solver records, read either straight from
// Python or, with neutral=True, first taken into the neutral form (as a record nested
// in a key-tagged enumeration is) and then read; the result is written back.
template <class T>
PyObject* library_record_as(PyObject* payload, bool neutral) {
  // The lambda is called at once, so `value` is initialised a single time from whichever route
  // applies. Its return type is spelled out because the returns differ in type: a result in two
  // places and an unexpected error in the other.
  lumetra_python::ReadResult<T> value = [&]() -> lumetra_python::ReadResult<T> {
    if (!neutral) return lumetra_python::read_payload<T>(payload);
    auto tree = lumetra_python::to_neutral(payload);
    // The tree's error takes the place of the record's error, so the check below need not know
    // which step failed.
    if (!tree) return std::unexpected(std::move(tree.error()));
    return lumetra_python::Codec<T>::read_neutral(*tree);
  }();
  if (!value) {
    lumetra_python::raise_payload_error("input", value.error());
    return nullptr;
  }
  // The write-back does not depend on the route taken, so equal values read straight or through
  // the tree go through the same writer.
  auto out = lumetra_python::write_payload(*value);
  if (!out) return lumetra_python::runtime_err("failed to convert output to Python object: " + out.error().message);
  return out->release();
}

// library_record(kind, payload, neutral=False)
PyObject* library_record(PyObject* self, PyObject* args) {
  return lumetra_python::guarded(self, [&]() -> PyObject* {
    const char* kind = nullptr;
    PyObject* payload = nullptr;
    // Starts at 0, so the straight read is the default when the third argument is left out.
    int neutral = 0;
    if (!PyArg_ParseTuple(args, "sO|p:library_record", &kind, &payload, &neutral)) return nullptr;
    // The names here are those of the library's types, unlike the short kinds of `roundtrip`, so
    // "RobustLoss" means the library's loss and not the local test variant.
    const std::string_view k = kind;
    const bool n = neutral != 0;
    namespace ir = lumetra_optim::ir;
    if (k == "SolverConfig") return library_record_as<lumetra_pipeline::SolverConfig>(payload, n);
    if (k == "IntrinsicsInitConfig") return library_record_as<lumetra_pipeline::IntrinsicsInitConfig>(payload, n);
    if (k == "HandeyeInitConfig") return library_record_as<lumetra_pipeline::HandeyeInitConfig>(payload, n);
    if (k == "RobotPoseConfig") return library_record_as<lumetra_pipeline::RobotPoseConfig>(payload, n);
    if (k == "RigConfig") return library_record_as<lumetra_pipeline::RigConfig>(payload, n);
    if (k == "ExportKind") return library_record_as<lumetra_pipeline::ExportKind>(payload, n);
    if (k == "IntrinsicsFixMask") return library_record_as<lumetra_core::IntrinsicsFixMask>(payload, n);
    if (k == "DistortionFixMask") return library_record_as<lumetra_core::DistortionFixMask>(payload, n);
    if (k == "CameraFixMask") return library_record_as<lumetra_core::CameraFixMask>(payload, n);
    if (k == "RobustLoss") return library_record_as<ir::RobustLoss>(payload, n);
    if (k == "HandEyeMode") return library_record_as<ir::HandEyeMode>(payload, n);
    if (k == "DistortionKind") return library_record_as<ir::DistortionKind>(payload, n);
    if (k == "LaserPlane") return library_record_as<lumetra_optim::params::LaserPlane>(payload, n);
    if (k == "LaserPlanes") return library_record_as<std::vector<lumetra_optim::params::LaserPlane>>(payload, n);
    if (k == "SolveReport") return library_record_as<lumetra_optim::solver::SolveReport>(payload, n);
    if (k == "CorrespondenceView") return library_record_as<lumetra_core::CorrespondenceView>(payload, n);
    // The view is read with the empty metadata type; the two dataset kinds below show the same
    // dataset template once without metadata and once with a robot pose.
    if (k == "View") return library_record_as<lumetra_core::View<lumetra_core::NoMeta>>(payload, n);
    if (k == "PlanarDataset") return library_record_as<lumetra_core::PlanarDataset>(payload, n);
    if (k == "RigDataset") return library_record_as<lumetra_core::RigDataset<lumetra_core::NoMeta>>(payload, n);
    if (k == "RigDatasetRobotPose") {
      return library_record_as<lumetra_core::RigDataset<lumetra_optim::problems::RobotPoseMeta>>(payload, n);
    }
    if (k == "RobotPoseMeta") {
      return library_record_as<lumetra_optim::problems::RobotPoseMeta>(payload, n);
    }
    if (k == "ScheimpflugFixMask") return library_record_as<lumetra_optim::problems::ScheimpflugFixMask>(payload, n);
    if (k == "RigHandeyeExport") return library_record_as<lumetra_pipeline::rig::RigHandeyeExport>(payload, n);
    if (k == "RigUpstreamCalibration") return library_record_as<lumetra_pipeline::RigUpstreamCalibration>(payload, n);
    PyErr_Format(PyExc_KeyError, "no library record %s", kind);
    return nullptr;
  });
}

// rig_upstream_calibration(export, rig_se3_target): the export read as a rig hand-eye
// export and turned into the laser pipelines' upstream calibration with the given rig
// poses; a refusal is a ValueError with the error's text.
PyObject* rig_upstream_calibration(PyObject* self, PyObject* args) {
  return lumetra_python::guarded(self, [&]() -> PyObject* {
    PyObject* export_payload = nullptr;
    PyObject* poses_payload = nullptr;
    if (!PyArg_ParseTuple(args, "OO:rig_upstream_calibration", &export_payload, &poses_payload)) return nullptr;
    // The first argument of each parse is the name that error messages give to the payload, so a
    // bad export and a bad pose list can be told apart.
    auto record = lumetra_python::parse_payload<lumetra_pipeline::rig::RigHandeyeExport>("rig_cal", export_payload);
    if (!record) return nullptr;
    auto poses = lumetra_python::parse_payload<std::vector<lumetra_core::Iso3>>("rig_se3_target", poses_payload);
    if (!poses) return nullptr;
    // The poses are moved into the call and must not be used after it; the record itself is still
    // intact.
    auto upstream = record->to_upstream_calibration(std::move(*poses));
    if (!upstream) return lumetra_python::value_err(upstream.error().to_string());
    auto out = lumetra_python::write_payload(*upstream);
    if (!out) return lumetra_python::runtime_err("failed to convert output to Python object: " + out.error().message);
    return out->release();
  });
}

// fix_mask_indices(kind, payload): to_indices of an "IntrinsicsFixMask" or a
// "DistortionFixMask" read from the payload.
PyObject* fix_mask_indices(PyObject* self, PyObject* args) {
  return lumetra_python::guarded(self, [&]() -> PyObject* {
    const char* kind = nullptr;
    PyObject* payload = nullptr;
    if (!PyArg_ParseTuple(args, "sO:fix_mask_indices", &kind, &payload)) return nullptr;
    // Declared ahead of the branches because the two masks are different types: each branch reads
    // its own and leaves plain indices, which are then written in one place.
    std::vector<std::size_t> indices;
    if (std::string_view(kind) == "IntrinsicsFixMask") {
      auto mask = lumetra_python::parse_payload<lumetra_core::IntrinsicsFixMask>("input", payload);
      if (!mask) return nullptr;
      indices = mask->to_indices();
    } else {
      auto mask = lumetra_python::parse_payload<lumetra_core::DistortionFixMask>("input", payload);
      if (!mask) return nullptr;
      indices = mask->to_indices();
    }
    auto out = lumetra_python::write_payload(indices);
    if (!out) return lumetra_python::runtime_err(out.error().message);
    return out->release();
  });
}

// The floats of a list as they are, NaN and infinities included (the payload reader
// refuses those): for the hooks that feed computed values, not payloads.
std::optional<std::vector<double>> raw_doubles(PyObject* list) {
  // A list or tuple comes back as itself and another iterable as a new list. In both cases the
  // result is a new reference, which `seq` releases on each way out. The text becomes the
  // TypeError for an object that cannot be iterated.
  Ref seq = Ref::steal(PySequence_Fast(list, "expected a sequence of floats"));
  if (!seq) return std::nullopt;
  std::vector<double> v;
  // The size is asked for again on each pass, since converting an item can run its `__float__`,
  // and Python code may change the list.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    const double x = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(seq.get(), i));
    // -1.0 is both a legal value and the error marker, so the pending exception decides: the list
    // [-1.0] is read normally, while ["a"] ends here with a TypeError.
    if (x == -1.0 && PyErr_Occurred()) return std::nullopt;
    v.push_back(x);
  }
  return v;
}

// feature_histogram(values): the histogram of a list of errors, written as a payload.
PyObject* feature_histogram(PyObject* self, PyObject* values) {
  return lumetra_python::guarded(self, [&]() -> PyObject* {
    auto v = raw_doubles(values);
    // `raw_doubles` has left the Python error set, so returning nullptr is enough.
    if (!v) return nullptr;
    auto out = lumetra_python::write_payload(lumetra_core::build_feature_histogram(*v));
    if (!out) return lumetra_python::runtime_err(out.error().message);
    return out->release();
  });
}

// manifest_with_root_bytes(b): writes a manifest whose root holds the raw bytes b, the
// only way to reach a path that is not valid UTF-8.
PyObject* manifest_with_root_bytes(PyObject* self, PyObject* bytes) {
  return lumetra_python::guarded(self, [&]() -> PyObject* {
    char* data = nullptr;
    Py_ssize_t len = 0;
    // `data` points into the bytes object and is not owned here. Asking for the length as well
    // allows NUL bytes in the middle; without it the call would refuse them.
    if (PyBytes_AsStringAndSize(bytes, &data, &len) < 0) return nullptr;
    lumetra_core::ImageManifest manifest;
    // The length is given explicitly, so the root holds all the bytes and does not end at the
    // first NUL.
    manifest.root.assign(data, static_cast<std::size_t>(len));
    auto out = lumetra_python::write_payload(manifest);
    if (!out) return lumetra_python::runtime_err("failed to convert output to Python object: " + out.error().message);
    return out->release();
  });
}

// write_doubles(values): the floats written back by the payload writer, which keeps
// NaN and infinities unchanged.
PyObject* write_doubles(PyObject* self, PyObject* values) {
  return lumetra_python::guarded(self, [&]() -> PyObject* {
    auto v = raw_doubles(values);
    if (!v) return nullptr;
    // Goes straight to the writer. The check for non-finite values belongs to `calibrate` and not
    // to `write_payload`, so it does not run here.
    auto out = lumetra_python::write_payload(*v);
    if (!out) return lumetra_python::runtime_err(out.error().message);
    return out->release();
  });
}

// target_residuals(n): n target residuals written as the per-feature residuals of an
// export (views of 54 points, one camera), without any read before: the write alone.
PyObject* target_residuals(PyObject* self, PyObject* count) {
  return lumetra_python::guarded(self, [&]() -> PyObject* {
    const Py_ssize_t n = PyLong_AsSsize_t(count);
    // A failed conversion returns -1 with an error pending, and a caller may also pass -1 itself.
    // Both arrive here: the first keeps the interpreter's exception, the second becomes a
    // ValueError.
    if (n < 0) return PyErr_Occurred() ? nullptr : lumetra_python::value_err("negative count");
    lumetra_core::PerFeatureResiduals residuals;
    for (Py_ssize_t i = 0; i < n; ++i) {
      lumetra_core::TargetFeatureResidual r;
      // Residual 65 belongs to pose 65 / 54 = 1 and has feature 65 % 54 = 11.
      r.pose = static_cast<std::uint64_t>(i / 54);
      r.feature = static_cast<std::uint64_t>(i % 54);
      // The points form a grid of nine columns and six rows, 0.03 apart. `%` and `/` group from
      // the left, so the row is (i % 54) / 9: residual 65 lies in column 65 % 9 = 2 and row 11 / 9
      // = 1, at (0.06, 0.03, 0). Taking i % 9 directly gives the right column only because 54 is a
      // multiple of 9.
      r.target_xyz_m = Eigen::Vector3d(0.03 * static_cast<double>(i % 9), 0.03 * static_cast<double>(i % 54 / 9), 0.0);
      r.observed_px = Eigen::Vector2d(100.0 + static_cast<double>(i), 200.0);
      // For i = 0, 10, 20 and so on both members keep their initial state, so the output holds a
      // mix of residuals with and without a projection.
      if (i % 10 != 0) {  // every tenth behind the camera: no projection
        r.projected_px = Eigen::Vector2d(100.5 + static_cast<double>(i), 200.5);
        r.error_px = 0.5;
      }
      residuals.target.push_back(r);
    }
    auto out = lumetra_python::write_payload(residuals);
    if (!out) return lumetra_python::runtime_err(out.error().message);
    return out->release();
  });
}

// default_config(function): the configuration that a calibration function applies when
// it is given none, written as a payload (the form the caller gives it in).
PyObject* default_config(PyObject* self, PyObject* name) {
  return lumetra_python::guarded(self, [&]() -> PyObject* {
    // The text is stored in the str object itself, so the pointer stays valid as long as `name`
    // does and must not be freed.
    const char* text = PyUnicode_AsUTF8(name);
    if (text == nullptr) return nullptr;
    const std::string_view f = text;
    // A generic lambda, because each configuration below has its own type and the writer is chosen
    // by that type.
    auto write = [](const auto& config) -> PyObject* {
      auto out = lumetra_python::write_payload(config);
      if (!out) return lumetra_python::runtime_err(out.error().message);
      return out->release();
    };
    namespace p = lumetra_pipeline;
    // The value is default-constructed, so the answer follows the member initial values of the
    // configuration type. The names compared here repeat those of the `_lumetra` function table
    // and have to be kept equal to them by hand.
    if (f == "run_planar_intrinsics") return write(p::planar::PlanarIntrinsicsConfig{});
    if (f == "run_single_cam_handeye") return write(p::planar::SingleCamHandeyeConfig{});
    if (f == "run_rig_extrinsics") return write(p::rig::RigExtrinsicsConfig{});
    if (f == "run_rig_handeye") return write(p::rig::RigHandeyeConfig{});
    if (f == "run_laserline_device") return write(p::laser::LaserlineDeviceConfig{});
    if (f == "run_scheimpflug_intrinsics") return write(p::planar::ScheimpflugIntrinsicsConfig{});
    if (f == "run_rig_laserline_device") return write(p::laser::RigLaserlineDeviceConfig{});
    if (f == "run_rig_handeye_laserline") return write(p::laser::RigHandeyeLaserlineConfig{});
    PyErr_Format(PyExc_KeyError, "no calibration function %s", text);
    return nullptr;
  });
}

// internal_fault(message): fails an internal consistency check, as a library bug
// would; the call must end with the panic exception carrying the message.
PyObject* internal_fault(PyObject* self, PyObject* message) {
  return lumetra_python::guarded(self, [&]() -> PyObject* {
    const char* text = PyUnicode_AsUTF8(message);
    if (text == nullptr) return nullptr;
    // The message is passed as an argument and not as the format, so braces in it stay plain
    // characters. No return follows: the call has to leave by an exception, which the guard then
    // turns into the panic exception.
    lumetra_core::fault("{}", text);
  });
}

// METH_O hands a function its single argument directly, METH_VARARGS hands it a tuple to be
// parsed. No row has METH_KEYWORDS, so optional flags are given by position. The row of null
// pointers ends the table and must stay last.
PyMethodDef kFunctions[] = {
    {"roundtrip", roundtrip, METH_VARARGS, "roundtrip(kind, payload): read a test record and write it back"},
    {"describe", describe, METH_O, "describe(obj): the neutral-form description of a value"},
    {"library_record", library_record, METH_VARARGS,
     "library_record(kind, payload, neutral=False): read a library record and write it back"},
    {"rig_upstream_calibration", rig_upstream_calibration, METH_VARARGS,
     "rig_upstream_calibration(export, rig_se3_target): a rig hand-eye export's upstream calibration"},
    {"fix_mask_indices", fix_mask_indices, METH_VARARGS, "fix_mask_indices(kind, payload): a mask's to_indices"},
    {"feature_histogram", feature_histogram, METH_O, "feature_histogram(values): histogram of errors"},
    {"write_doubles", write_doubles, METH_O, "write_doubles(values): write floats as a payload"},
    {"default_config", default_config, METH_O, "default_config(function): a calibration's default configuration"},
    {"internal_fault", internal_fault, METH_O, "internal_fault(message): raise an internal fault"},
    {"manifest_with_root_bytes", manifest_with_root_bytes, METH_O, "manifest_with_root_bytes(b): write a manifest"},
    {"target_residuals", target_residuals, METH_O, "target_residuals(n): write n synthetic target residuals"},
    {nullptr, nullptr, 0, nullptr},
};

// The state is needed here just as in `_lumetra`, because `guarded` activates it on each call. The
// functions need no work in this step, as they are listed in the module definition.
int exec_module(PyObject* module) { return lumetra_python::module_state_init(module); }

// The list is read up to its zero entry.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// Unlike `_lumetra`, this module gives its method table here, so the interpreter adds the
// functions by itself when it creates the module, and no `__all__` is made.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_lumetra_testing",
    "",
    lumetra_python::kModuleStateSize,
    kFunctions,
    kSlots,
    lumetra_python::module_state_traverse,
    lumetra_python::module_state_clear,
    lumetra_python::module_state_free,
};

}  // namespace

// Returns the definition for multi-phase initialisation; the name after `PyInit_` must stay equal
// to the module name "_lumetra_testing", or the import will not find this entry point.
PyMODINIT_FUNC PyInit__lumetra_testing() { return PyModuleDef_Init(&kModule); }
