/*
 * Implements the functions Python calls to run calibrations. Each calibration names its problem
 * type and supplies a small function that runs the session; the shared template then binds the
 * arguments, walks `input` and `config`, and passes both to `road::run_problem`. The work happens
 * inside `guarded`, and a null result means that a Python exception is set. Two functions end in
 * NotImplementedError instead of a result: one after the full binding and walk, the other after
 * binding alone.
 */
#include "python/entry.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "pipeline/laser/device_steps.hpp"
#include "pipeline/laser/rig_steps.hpp"
#include "pipeline/planar/handeye_steps.hpp"
#include "pipeline/planar/intrinsics_steps.hpp"
#include "pipeline/planar/scheimpflug_steps.hpp"
#include "pipeline/rig/extrinsics_steps.hpp"
#include "pipeline/rig/handeye_steps.hpp"
#include "python/binder.hpp"
#include "python/errors.hpp"
#include "python/records/handeye.hpp"
#include "python/records/laser.hpp"
#include "python/records/planar.hpp"
#include "python/records/rig.hpp"
#include "python/records/rig_laser.hpp"
#include "python/records/scheimpflug.hpp"
#include "python/records/view.hpp"
#include "python/road.hpp"
#include "python/validation.hpp"

namespace lumetra_python::entry {

namespace {

// The order fixes the slots: `input` is bound to index 0 and `config` to index 1, and
// `bind_and_walk` and `run_problem` rely on those positions.
constexpr const char* kInputConfig[] = {"input", "config"};

// The 2 is the length of `kInputConfig` and must change with it.
constexpr ParamTable calibration_table(const char* name) { return {name, kInputConfig, 2, 1}; }

// Returns null so that a caller can set the exception and report failure in one return statement.
PyObject* not_available(const char* name) {
  PyErr_SetString(PyExc_NotImplementedError, fmt::format("{} is not available yet", name).c_str());
  return nullptr;
}

// A calibration function whose pipeline exists: bind, walk, then the common road with
// the problem type P and its run function.
template <const char* Name, class P, class Run>
PyObject* calibration(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Run&& run) {
  return guarded(module, [&]() -> PyObject* {
    // Built at compile time from the template argument, so each function name has its own table.
    static constexpr ParamTable table = calibration_table(Name);
    // The braces set the slots to null before binding.
    std::array<PyObject*, kMaxParams> bound{};
    // The exception is already set by the step that failed, so null is passed on without raising
    // another.
    if (!road::bind_and_walk(table, args, nargs, kwnames, bound)) return nullptr;
    return road::run_problem<P>(bound[0], bound[1], run);
  });
}

// Binds and walks exactly as `calibration` does before giving up, so a caller with a malformed
// payload gets the error about that payload and not NotImplementedError.
template <const char* Name>
PyObject* calibration_stub(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(module, [&]() -> PyObject* {
    static constexpr ParamTable table = calibration_table(Name);
    std::array<PyObject*, kMaxParams> bound{};
    if (!road::bind_and_walk(table, args, nargs, kwnames, bound)) return nullptr;
    return not_available(Name);
  });
}

// Named arrays because a string literal cannot be a template argument, while an array with static
// storage can. The text is also the function name given to the parameter table.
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
// The 5 must equal the number of names in `kPixelParams`.
constexpr ParamTable kPixelTable{"pixel_to_gripper_point", kPixelParams, 5, 4};

}  // namespace

PyObject* run_planar_intrinsics(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  namespace planar = lumetra_pipeline::planar_intrinsics;
  // The lambda names the session type and picks the `run_calibration` of this pipeline's
  // namespace; the template itself knows just the problem type.
  return calibration<kPlanar, planar::PlanarIntrinsicsProblem>(m, a, n, k, [](planar::PlanarSession& session) {
    return planar::run_calibration(session);
  });
}
PyObject* run_single_cam_handeye(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  namespace handeye = lumetra_pipeline::single_cam_handeye;
  return calibration<kSingleHandeye, handeye::SingleCamHandeyeProblem>(
      m, a, n, k, [](handeye::HandeyeSession& session) { return handeye::run_calibration(session); });
}
PyObject* run_rig_extrinsics(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  namespace rig = lumetra_pipeline::rig_extrinsics;
  return calibration<kRigExtrinsics, rig::RigExtrinsicsProblem>(
      m, a, n, k, [](rig::RigExtrinsicsSession& session) { return rig::run_calibration(session); });
}
PyObject* run_rig_handeye(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  namespace rig = lumetra_pipeline::rig_handeye;
  return calibration<kRigHandeye, rig::RigHandeyeProblem>(
      m, a, n, k, [](rig::RigHandeyeSession& session) { return rig::run_calibration(session); });
}
PyObject* run_laserline_device(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  namespace device = lumetra_pipeline::laserline_device;
  return calibration<kLaserline, device::LaserlineDeviceProblem>(
      m, a, n, k, [](device::LaserlineDeviceSession& session) { return device::run_calibration(session); });
}
PyObject* run_scheimpflug_intrinsics(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  namespace scheimpflug = lumetra_pipeline::scheimpflug_intrinsics;
  // The road has already applied the caller's configuration; the run function gets none.
  return calibration<kScheimpflug, scheimpflug::ScheimpflugIntrinsicsProblem>(
      m, a, n, k, [](scheimpflug::ScheimpflugSession& session) { return scheimpflug::run_calibration(session); });
}
PyObject* run_rig_laserline_device(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  namespace rig_laser = lumetra_pipeline::rig_laserline_device;
  return calibration<kRigLaserline, rig_laser::RigLaserlineDeviceProblem>(
      m, a, n, k, [](rig_laser::RigLaserlineDeviceSession& session) { return rig_laser::run_calibration(session); });
}
PyObject* run_rig_handeye_laserline(PyObject* m, PyObject* const* a, Py_ssize_t n, PyObject* k) {
  return calibration_stub<kRigHandeyeLaserline>(m, a, n, k);
}

PyObject* pixel_to_gripper_point(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guarded(module, [&]() -> PyObject* {
    std::array<PyObject*, kMaxParams> bound{};
    // Just the binding is checked here: the values are not walked, so a wrong count or name of
    // arguments is reported but bad content is not.
    if (!bind_arguments(kPixelTable, args, nargs, kwnames, bound)) return nullptr;
    return not_available(kPixelTable.function);
  });
}

// Returns a new reference that the caller owns, or null with the exception set if the string
// cannot be created.
PyObject* library_version(PyObject*, PyObject*) { return PyUnicode_FromString("0.8.3"); }

}  // namespace lumetra_python::entry

namespace lumetra_python::road {

// Binding comes first because it fills the slots that the walks read. `input` is walked before
// `config`, so when both are malformed the error is about `input`.
bool bind_and_walk(const ParamTable& table, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, std::array<PyObject*, kMaxParams>& bound) {
  if (!bind_arguments(table, args, nargs, kwnames, bound)) return false;
  if (!validation::walk("input", bound[0], 0)) return false;
  // `config` may be left out; its slot then holds no value to walk.
  if (given(bound[1]) && !validation::walk("config", bound[1], 0)) return false;
  return true;
}

}  // namespace lumetra_python::road
