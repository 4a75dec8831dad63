// The extension module `_lumetra`: multi-phase initialisation with one execution
// slot, which adds the functions of the function table in its order and lists them in
// `__all__`.
#include <new>
#include <span>

#include "pipeline/laser/device_steps.hpp"
#include "pipeline/laser/joint_steps.hpp"
#include "pipeline/laser/rig_steps.hpp"
#include "pipeline/planar/handeye_steps.hpp"
#include "pipeline/planar/intrinsics_steps.hpp"
#include "pipeline/planar/scheimpflug_steps.hpp"
#include "pipeline/rig/extrinsics_steps.hpp"
#include "pipeline/rig/handeye_steps.hpp"
#include "python/module/entry.hpp"
#include "python/module/function_table.hpp"
#include "python/module/road.hpp"
#include "python/pyref.hpp"
#include "python/records/handeye.hpp"
#include "python/records/laser.hpp"
#include "python/records/planar.hpp"
#include "python/records/rig.hpp"
#include "python/records/rig_laser.hpp"
#include "python/records/scheimpflug.hpp"
#include "python/records/view.hpp"
#include "python/state.hpp"

namespace {

using lumetra_python::Ref;
using namespace lumetra_python::module;
namespace laser = lumetra_pipeline::laser;
namespace planar = lumetra_pipeline::planar;
namespace rig = lumetra_pipeline::rig;

// The documentation of a calibration function: its parameters are `input` and the
// optional `config`, and it returns the export as a dict.
struct CalibrationDoc {
  // The four texts are kept as bare pointers and copied as such into the table row, so they must
  // point at storage that lives as long as the table. String literals do.
  const char* summary;
  const char* input;
  const char* config;
  const char* returns;
};

// P selects the `calibrate` instance that becomes the body, while the name and texts feed the
// binder and the docstring. Nothing checks one against the other, so each row has to pair them
// correctly.
template <class P>
constexpr Function calibration(const char* name, const CalibrationDoc& doc) {
  // The parameter order is a contract with `calibrate`, which reads args[0] as the input and
  // args[1] as the configuration. One required parameter out of two gives the signature
  // "run_rig_handeye(input, config=None)".
  return {.name = name,
          .body = calibrate<P>,
          .params = {{{"input", doc.input}, {"config", doc.config}}},
          .required = 1,
          .summary = doc.summary,
          .returns = {"dict", doc.returns}};
}

// The module's functions, in the order of `__all__`.
constexpr Function kFunctions[] = {
    calibration<planar::PlanarIntrinsicsProblem>(
        "run_planar_intrinsics",
        {.summary = "Run planar intrinsics calibration.",
         .input = "Planar dataset payload (a `PlanarDataset` payload).",
         .config = "Optional planar configuration payload (a `PlanarIntrinsicsConfig` payload).",
         .returns = "Planar intrinsics export payload."}),
    calibration<planar::SingleCamHandeyeProblem>(
        "run_single_cam_handeye",
        {.summary = "Run single-camera hand-eye calibration.",
         .input = "Single-camera hand-eye input payload (a `SingleCamHandeyeInput` payload).",
         .config = "Optional single-camera hand-eye config payload.",
         .returns = "Single-camera hand-eye export payload."}),
    calibration<rig::RigExtrinsicsProblem>(
        "run_rig_extrinsics",
        {.summary = "Run multi-camera rig extrinsics calibration.",
         .input = "Rig extrinsics input payload (a `RigExtrinsicsInput` payload).",
         .config = "Optional rig extrinsics config payload.",
         .returns = "Rig extrinsics export payload."}),
    calibration<rig::RigHandeyeProblem>(
        "run_rig_handeye",
        {.summary = "Run multi-camera rig hand-eye calibration.",
         .input = "Rig hand-eye input payload (a `RigHandeyeInput` payload).",
         .config = "Optional rig hand-eye config payload.",
         .returns = "Rig hand-eye export payload."}),
    calibration<laser::LaserlineDeviceProblem>(
        "run_laserline_device",
        {.summary = "Run laserline device calibration.",
         .input = "Laserline input payload (a `LaserlineDeviceInput` payload).",
         .config = "Optional laserline device config payload.",
         .returns = "Laserline device export payload."}),
    calibration<planar::ScheimpflugIntrinsicsProblem>(
        "run_scheimpflug_intrinsics",
        {.summary = "Run planar Scheimpflug intrinsics calibration.",
         .input = "Planar dataset payload (a `PlanarDataset` payload).",
         .config = "Optional Scheimpflug intrinsics config payload.",
         .returns = "Scheimpflug intrinsics export payload."}),
    calibration<laser::RigLaserlineDeviceProblem>(
        "run_rig_laserline_device",
        {.summary = "Run rig laserline device calibration.",
         .input = "Rig laserline input payload (a `RigLaserlineDeviceInput` payload).",
         .config = "Optional config payload (a `RigLaserlineDeviceConfig` payload).",
         .returns = "Rig laserline device export payload."}),
    calibration<laser::RigHandeyeLaserlineProblem>(
        "run_rig_handeye_laserline",
        {.summary = "Run joint rig hand-eye + laserline calibration.",
         .input = "Joint rig hand-eye laserline input payload (a `RigHandeyeLaserlineInput` payload):\n"
                  "per-view target observations, laser pixels and robot poses, plus the rig camera count.",
         .config = "Optional config payload (a `RigHandeyeLaserlineConfig` payload).",
         .returns = "Joint rig hand-eye laserline export payload."}),
    {.name = "pixel_to_gripper_point",
     .body = pixel_to_gripper_point,
     .params = {{{"cam_idx", "Index of the camera that observed the pixel."},
                 {"pixel", "Observed pixel as [u, v] (a list or tuple of 2 floats)."},
                 {"rig_cal", "Rig hand-eye calibration export (a `RigHandeyeExport` payload)."},
                 {"laser_planes_rig", "Per-camera laser planes expressed in rig frame (a list of `LaserPlane` payloads)."},
                 {"base_se3_gripper", "Robot gripper pose at observation time (an `Iso3` payload).\n"
                                      "Required for EyeToHand mode; ignored for EyeInHand."}}},
     .required = 4,
     .summary = "Map a laser pixel in a rig camera to a 3D point in the robot gripper frame.",
     .returns = {"list[float]", "The 3D point [x, y, z] in the gripper frame."},
     .raises = {{{"ValueError", "If the camera index is out of range, a payload holds a non-finite value,\n"
                                "or a required argument is missing."},
                 {"RuntimeError", "If the ray is parallel to the laser plane."}}}},
    {.name = "library_version",
     .no_args = library_version,
     .summary = "Return the version of the native library embedded in this extension module."},
};

// Adds one function object to the module and its name to `__all__`.
int add_function(PyObject* module, PyMethodDef* def) {
  // The module's name is handed to the function object, which shows it as its `__module__`.
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  if (!modname) return -1;
  // The module is passed as the function's self, so it arrives as the first argument of the entry
  // point, where the guard uses it to find the state. The function object keeps the pointer `def`
  // and does not copy the record.
  Ref fn = Ref::steal(PyCFunction_NewEx(def, module, modname.get()));
  if (!fn) return -1;
  // The name is read back from the finished function object, so the list entry and the attribute
  // below use the same string object.
  Ref name = Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!name) return -1;
  if (!PyUnicode_Check(name.get())) {
    PyErr_SetString(PyExc_TypeError, "function __name__ must be a str");
    return -1;
  }
  // The first function finds no `__all__` and creates it; the later ones find that list and append
  // to it, which keeps the table's order.
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute means that the list has yet to be made; another error from the
    // lookup is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    // The module takes its own reference to the list, so `all` stays usable for the append below.
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  } else if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
    return -1;
  }
  if (PyList_Append(all.get(), name.get()) < 0) return -1;
  // PyObject_SetAttr returns 0 or -1 with the error set, which is this function's own convention.
  return PyObject_SetAttr(module, name.get(), fn.get());
}

// Runs once for each module object. The state and the function objects are new each time, while
// the method records behind them are shared by the whole process.
int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "expected a module object");
    return -1;
  }
  // The state comes before the functions, as the guard around each call with parameters makes this
  // state the active one.
  if (lumetra_python::module_state_init(module) < 0) return -1;
  std::span<PyMethodDef> defs;
  try {
    // The first call builds the docstrings and so allocates. This slot runs outside `guarded`, so
    // an allocation failure has to be turned into a MemoryError here and not unwind into the
    // interpreter.
    defs = method_defs<kFunctions>();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  }
  // The loop variable must be a reference: `&def` is kept by the function object, and the address
  // of a loop copy would dangle after the pass.
  for (PyMethodDef& def : defs) {
    if (add_function(module, &def) < 0) return -1;
  }
  return 0;
}

// The interpreter reads the slots up to the zero entry, which must stay last.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The state holds the abstract collection types and the panic type (python/state.hpp).
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_lumetra",
    "",
    lumetra_python::kModuleStateSize,
    nullptr,
    kSlots,
    lumetra_python::module_state_traverse,
    lumetra_python::module_state_clear,
    lumetra_python::module_state_free,
};

}  // namespace

// With multi-phase initialisation this hands back only the definition. The import system then
// creates the module object and runs the exec slot on it. The part after `PyInit_` has to match
// the module's name, `_lumetra`.
PyMODINIT_FUNC PyInit__lumetra() { return PyModuleDef_Init(&kModule); }
