/*
 * Turns one laser pixel into a point in the gripper frame and holds the non-template helpers of
 * the calibration road. The pixel body works in fixed stages: convert the index, walk the
 * payloads, parse them, compute, write the result. It returns nullptr at the first stage that
 * fails. The index and walk helpers share that convention: an empty optional or false means a
 * Python exception is pending, and the caller only has to return.
 */
#include "python/module/entry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pipeline/laser/gripper_point.hpp"
#include "python/binder.hpp"
#include "python/errors.hpp"
#include "python/module/road.hpp"
#include "python/records/core.hpp"
#include "python/records/rig.hpp"
#include "python/records/solver.hpp"
#include "python/validation.hpp"

namespace lumetra_python::module {

PyObject* pixel_to_gripper_point(const Arguments& args) {
  // The camera index first, by the interpreter's own integer conversion, before any
  // payload is looked at.
  const std::optional<std::uint64_t> cam_idx = index_argument("cam_idx", args[0]);
  if (!cam_idx) return nullptr;
  // nullptr stands for a pose that was not given; the walk and the parse below both test this
  // pointer.
  PyObject* const base = given(args[4]) ? args[4] : nullptr;
  // The walks all come before the first parse, so a non-finite plane is reported ahead of a
  // malformed pixel.
  if (!walk("pixel", args[1], 0) || !walk("rig_cal", args[2], 0) || !walk("laser_planes_rig", args[3], 0)) {
    return nullptr;
  }
  if (base && !walk("base_se3_gripper", base, 0)) return nullptr;
  const auto pixel = parse_payload<Eigen::Vector2d>("pixel", args[1]);
  if (!pixel) return nullptr;
  const auto rig_cal = parse_payload<lumetra_pipeline::rig::RigHandeyeExport>("rig_cal", args[2]);
  if (!rig_cal) return nullptr;
  const auto planes = parse_payload<std::vector<lumetra_optim::params::LaserPlane>>("laser_planes_rig", args[3]);
  if (!planes) return nullptr;
  std::optional<lumetra_core::Iso3> base_se3_gripper;
  if (base) {
    base_se3_gripper = parse_payload<lumetra_core::Iso3>("base_se3_gripper", base);
    if (!base_se3_gripper) return nullptr;
  }

  const auto point = lumetra_pipeline::laser::pixel_to_gripper_point(static_cast<std::size_t>(*cam_idx), *pixel,
                                                                     *rig_cal, *planes, base_se3_gripper);
  if (!point) {
    const std::string text = point.error().to_string();
    // Errors the caller can cure by changing the input become ValueError, the rest RuntimeError.
    return point.error().is_input_like() ? value_err(text) : runtime_err(text);
  }
  auto out = write_payload(std::vector<double>{point->x(), point->y(), point->z()});
  if (!out) return runtime_err(fmt::format("failed to convert point to Python: {}", out.error().message));
  return out->release();
}

PyObject* library_version(PyObject*, PyObject*) { return PyUnicode_FromString("0.8.3"); }

}  // namespace lumetra_python::module

namespace lumetra_python::module {

std::optional<std::uint64_t> index_argument(const char* name, PyObject* obj) {
  const Ref index = Ref::steal(PyNumber_Index(obj));
  if (index) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // The error marker is also a legal value: 18446744073709551615 converts to the same bits as
    // -1, so only a pending exception tells failure from success.
    if (!(value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return value;
  }
  // The interpreter's exception stays as it is (OverflowError, TypeError), with a note
  // naming the argument where exceptions take notes.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // The exception is taken out first because the attribute lookup and the call below must run with
  // no error set. Normalizing makes `value` an instance, which add_note needs.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr && PyObject_HasAttrString(value, "add_note")) {
    const std::string note = fmt::format("while processing '{}'", name);
    const Ref added = Ref::steal(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
    // A note that cannot be added is dropped; the original exception matters more.
    if (!added) PyErr_Clear();
  }
  // Restore takes over the three references, so none is released here.
  PyErr_Restore(type, value, tb);
  return std::nullopt;
}

std::string non_finite_export(const NonFiniteOutput& bad) {
  return lumetra_pipeline::error::Error::numerical(
             fmt::format("the export holds a non-finite value at {} ({})", bad.path, bad.value))
      .to_string();
}

bool walk_input_and_config(PyObject* input, PyObject* config) {
  if (!walk("input", input, 0)) return false;
  if (given(config) && !walk("config", config, 0)) return false;
  return true;
}

}  // namespace lumetra_python::module
