#include "python/module/entry.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "pipeline/laser/device_steps.hpp"
#include "pipeline/laser/gripper_point.hpp"
#include "pipeline/laser/joint_steps.hpp"
#include "pipeline/laser/rig_steps.hpp"
#include "pipeline/planar/handeye_steps.hpp"
#include "pipeline/planar/intrinsics_steps.hpp"
#include "pipeline/planar/scheimpflug_steps.hpp"
#include "pipeline/rig/extrinsics_steps.hpp"
#include "pipeline/rig/handeye_steps.hpp"
#include "python/binder.hpp"
#include "python/errors.hpp"
#include "python/module/road.hpp"
#include "python/records/handeye.hpp"
#include "python/records/laser.hpp"
#include "python/records/planar.hpp"
#include "python/records/rig.hpp"
#include "python/records/rig_laser.hpp"
#include "python/records/scheimpflug.hpp"
#include "python/records/view.hpp"
#include "python/validation.hpp"

namespace lumetra_python::module {

namespace {

constexpr const char* kInputConfig[] = {"input", "config"};

constexpr ParamTable calibration_table(const char* name) { return {name, kInputConfig, 1}; }

// A calibration function whose pipeline exists: bind, walk, then the common road with
// the problem type P and its run function.
template <const char* Name, class P, class Run>
PyObject* calibration(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Run&& run) {
  return guarded(module, [&]() -> PyObject* {
    static constexpr ParamTable table = calibration_table(Name);
    std::array<PyObject*, kMaxParams> bound{};
    if (!bind_and_walk(table, args, nargs, kwnames, bound)) return nullptr;
    return run_problem<P>(bound[0], bound[1], run);
  });
}

constexpr char kPlanar[] = "run_planar_intrinsics";
constexpr char kSingleHandeye[] = "run_single_cam_handeye";
constexpr char kRigExtrinsics[] = "run_rig_extrinsics";
constexpr char kRigHandeye[] = "run_rig_handeye";
constexpr char kLaserline[] = "run_laserline_device";
constexpr char kScheimpflug[] = "run_scheimpflug_intrinsics";
constexpr char kRigLaserline[] = "run_rig_laserline_device";
constexpr char kRigHandeyeLaserline[] = "run_rig_handeye_laserline";

constexpr const char* kPixelParams[] = {"cam_idx", "pixel", "rig_cal", "laser_planes_rig",
                                        "base_se3_gripper"};
constexpr ParamTable kPixelTable{"pixel_to_gripper_point", kPixelParams, 4};

}  // namespace

PyObject* run_planar_intrinsics(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  namespace planar = lumetra_pipeline::planar;
  return calibration<kPlanar, planar::PlanarIntrinsicsProblem>(m, a, n, k, [](planar::PlanarSession& session) {
    return planar::run_calibration(session);
  });
}
PyObject* run_single_cam_handeye(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  namespace planar = lumetra_pipeline::planar;
  return calibration<kSingleHandeye, planar::SingleCamHandeyeProblem>(
      m, a, n, k, [](planar::HandeyeSession& session) { return planar::run_calibration(session); });
}
PyObject* run_rig_extrinsics(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  namespace rig = lumetra_pipeline::rig;
  return calibration<kRigExtrinsics, rig::RigExtrinsicsProblem>(
      m, a, n, k, [](rig::RigExtrinsicsSession& session) { return rig::run_calibration(session); });
}
PyObject* run_rig_handeye(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  namespace rig = lumetra_pipeline::rig;
  return calibration<kRigHandeye, rig::RigHandeyeProblem>(
      m, a, n, k, [](rig::RigHandeyeSession& session) { return rig::run_calibration(session); });
}
PyObject* run_laserline_device(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  namespace laser = lumetra_pipeline::laser;
  return calibration<kLaserline, laser::LaserlineDeviceProblem>(
      m, a, n, k, [](laser::LaserlineDeviceSession& session) { return laser::run_calibration(session); });
}
PyObject* run_scheimpflug_intrinsics(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  namespace planar = lumetra_pipeline::planar;
  // The road has already applied the caller's configuration; the run function gets none.
  return calibration<kScheimpflug, planar::ScheimpflugIntrinsicsProblem>(
      m, a, n, k, [](planar::ScheimpflugSession& session) { return planar::run_calibration(session); });
}
PyObject* run_rig_laserline_device(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  namespace laser = lumetra_pipeline::laser;
  return calibration<kRigLaserline, laser::RigLaserlineDeviceProblem>(
      m, a, n, k, [](laser::RigLaserlineDeviceSession& session) { return laser::run_calibration(session); });
}
PyObject* run_rig_handeye_laserline(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  namespace laser = lumetra_pipeline::laser;
  return calibration<kRigHandeyeLaserline, laser::RigHandeyeLaserlineProblem>(
      m, a, n, k, [](laser::RigHandeyeLaserlineSession& session) { return laser::run_calibration(session); });
}

PyObject* pixel_to_gripper_point(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guarded(module, [&]() -> PyObject* {
    std::array<PyObject*, kMaxParams> bound{};
    if (!bind_arguments(kPixelTable, args, nargs, kwnames, bound)) return nullptr;
    // The camera index first, by the interpreter's own integer conversion, before any
    // payload is looked at.
    const std::optional<std::uint64_t> cam_idx = index_argument("cam_idx", bound[0]);
    if (!cam_idx) return nullptr;
    PyObject* const base = given(bound[4]) ? bound[4] : nullptr;
    for (std::size_t i = 1; i < 4; ++i) {
      if (!walk(kPixelParams[i], bound[i], 0)) return nullptr;
    }
    if (base && !walk("base_se3_gripper", base, 0)) return nullptr;
    const auto pixel = parse_payload<Eigen::Vector2d>("pixel", bound[1]);
    if (!pixel) return nullptr;
    const auto rig_cal = parse_payload<lumetra_pipeline::rig::RigHandeyeExport>("rig_cal", bound[2]);
    if (!rig_cal) return nullptr;
    const auto planes = parse_payload<std::vector<lumetra_optim::params::LaserPlane>>("laser_planes_rig", bound[3]);
    if (!planes) return nullptr;
    std::optional<lumetra_core::Iso3> base_se3_gripper;
    if (base) {
      base_se3_gripper = parse_payload<lumetra_core::Iso3>("base_se3_gripper", base);
      if (!base_se3_gripper) return nullptr;
    }

    const auto point = lumetra_pipeline::laser::pixel_to_gripper_point(
        static_cast<std::size_t>(*cam_idx), *pixel, *rig_cal, *planes, base_se3_gripper);
    if (!point) {
      const std::string text = point.error().to_string();
      return point.error().is_input_like() ? value_err(text) : runtime_err(text);
    }
    auto out = write_payload(std::vector<double>{point->x(), point->y(), point->z()});
    if (!out) return runtime_err(fmt::format("failed to convert point to Python: {}", out.error().message));
    return out->release();
  });
}

PyObject* library_version(PyObject*, PyObject*) { return PyUnicode_FromString("0.8.3"); }

}  // namespace lumetra_python::module

namespace lumetra_python::module {

std::optional<std::uint64_t> index_argument(const char* name, PyObject* obj) {
  const Ref index = Ref::steal(PyNumber_Index(obj));
  if (index) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    if (!(value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return value;
  }
  // The interpreter's exception stays as it is (OverflowError, TypeError), with a note
  // naming the argument where exceptions take notes.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr && PyObject_HasAttrString(value, "add_note")) {
    const std::string note = fmt::format("while processing '{}'", name);
    const Ref added = Ref::steal(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
    if (!added) PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
  return std::nullopt;
}

std::string non_finite_export(const NonFiniteOutput& bad) {
  return lumetra_pipeline::error::Error::numerical(
             fmt::format("the export holds a non-finite value at {} ({})", bad.path, bad.value))
      .to_string();
}

bool bind_and_walk(const ParamTable& table, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, std::array<PyObject*, kMaxParams>& bound) {
  if (!bind_arguments(table, args, nargs, kwnames, bound)) return false;
  if (!walk("input", bound[0], 0)) return false;
  if (given(bound[1]) && !walk("config", bound[1], 0)) return false;
  return true;
}

}  // namespace lumetra_python::module
