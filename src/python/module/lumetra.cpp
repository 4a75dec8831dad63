// The extension module `_lumetra`: multi-phase initialisation with one execution
// slot, which adds the ten functions in a fixed order and lists them in `__all__`.
#include "python/module/entry.hpp"
#include "python/pyref.hpp"
#include "python/state.hpp"

namespace {

using lumetra_python::Ref;
using namespace lumetra_python::module;

#define FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// The last paragraph of every docstring of a function that takes payloads.
#define PAYLOAD_REFERENCE \
  "\nPayload keys, defaults, units and frames: docs/payloads.md in the lumetra sources.\n"

// Each docstring starts with the text signature, a "--" line and an empty line, so
// that introspection reports the signature and shows only the text after it.
PyMethodDef kFunctions[] = {
    {"run_planar_intrinsics", FASTCALL(run_planar_intrinsics), METH_FASTCALL | METH_KEYWORDS,
     "run_planar_intrinsics(input, config=None)\n--\n\n"
     "Run planar intrinsics calibration.\n\n"
     "Parameters\n----------\n"
     "input:\n    Planar dataset payload (a `PlanarDataset` payload).\n"
     "config:\n    Optional planar configuration payload (a `PlanarIntrinsicsConfig` payload).\n\n"
     "Returns\n-------\n"
     "dict\n    Planar intrinsics export payload.\n"
     PAYLOAD_REFERENCE},
    {"run_single_cam_handeye", FASTCALL(run_single_cam_handeye), METH_FASTCALL | METH_KEYWORDS,
     "run_single_cam_handeye(input, config=None)\n--\n\n"
     "Run single-camera hand-eye calibration.\n\n"
     "Parameters\n----------\n"
     "input:\n    Single-camera hand-eye input payload (a `SingleCamHandeyeInput` payload).\n"
     "config:\n    Optional single-camera hand-eye config payload.\n\n"
     "Returns\n-------\n"
     "dict\n    Single-camera hand-eye export payload.\n"
     PAYLOAD_REFERENCE},
    {"run_rig_extrinsics", FASTCALL(run_rig_extrinsics), METH_FASTCALL | METH_KEYWORDS,
     "run_rig_extrinsics(input, config=None)\n--\n\n"
     "Run multi-camera rig extrinsics calibration.\n\n"
     "Parameters\n----------\n"
     "input:\n    Rig extrinsics input payload (a `RigExtrinsicsInput` payload).\n"
     "config:\n    Optional rig extrinsics config payload.\n\n"
     "Returns\n-------\n"
     "dict\n    Rig extrinsics export payload.\n"
     PAYLOAD_REFERENCE},
    {"run_rig_handeye", FASTCALL(run_rig_handeye), METH_FASTCALL | METH_KEYWORDS,
     "run_rig_handeye(input, config=None)\n--\n\n"
     "Run multi-camera rig hand-eye calibration.\n\n"
     "Parameters\n----------\n"
     "input:\n    Rig hand-eye input payload (a `RigHandeyeInput` payload).\n"
     "config:\n    Optional rig hand-eye config payload.\n\n"
     "Returns\n-------\n"
     "dict\n    Rig hand-eye export payload.\n"
     PAYLOAD_REFERENCE},
    {"run_laserline_device", FASTCALL(run_laserline_device), METH_FASTCALL | METH_KEYWORDS,
     "run_laserline_device(input, config=None)\n--\n\n"
     "Run laserline device calibration.\n\n"
     "Parameters\n----------\n"
     "input:\n    Laserline input payload (a `LaserlineDeviceInput` payload).\n"
     "config:\n    Optional laserline device config payload.\n\n"
     "Returns\n-------\n"
     "dict\n    Laserline device export payload.\n"
     PAYLOAD_REFERENCE},
    {"run_scheimpflug_intrinsics", FASTCALL(run_scheimpflug_intrinsics),
     METH_FASTCALL | METH_KEYWORDS,
     "run_scheimpflug_intrinsics(input, config=None)\n--\n\n"
     "Run planar Scheimpflug intrinsics calibration.\n\n"
     "Parameters\n----------\n"
     "input:\n    Planar dataset payload (a `PlanarDataset` payload).\n"
     "config:\n    Optional Scheimpflug intrinsics config payload.\n\n"
     "Returns\n-------\n"
     "dict\n    Scheimpflug intrinsics export payload.\n"
     PAYLOAD_REFERENCE},
    {"run_rig_laserline_device", FASTCALL(run_rig_laserline_device),
     METH_FASTCALL | METH_KEYWORDS,
     "run_rig_laserline_device(input, config=None)\n--\n\n"
     "Run rig laserline device calibration.\n\n"
     "Parameters\n----------\n"
     "input:\n    Rig laserline input payload (a `RigLaserlineDeviceInput` payload).\n"
     "config:\n    Optional config payload (a `RigLaserlineDeviceConfig` payload).\n\n"
     "Returns\n-------\n"
     "dict\n    Rig laserline device export payload.\n"
     PAYLOAD_REFERENCE},
    {"run_rig_handeye_laserline", FASTCALL(run_rig_handeye_laserline),
     METH_FASTCALL | METH_KEYWORDS,
     "run_rig_handeye_laserline(input, config=None)\n--\n\n"
     "Run joint rig hand-eye + laserline calibration.\n\n"
     "Parameters\n----------\n"
     "input:\n    Joint rig hand-eye laserline input payload (a `RigHandeyeLaserlineInput` payload):\n"
     "    per-view target observations, laser pixels and robot poses, plus the rig camera count.\n"
     "config:\n    Optional config payload (a `RigHandeyeLaserlineConfig` payload).\n\n"
     "Returns\n-------\n"
     "dict\n    Joint rig hand-eye laserline export payload.\n"
     PAYLOAD_REFERENCE},
    {"pixel_to_gripper_point", FASTCALL(pixel_to_gripper_point), METH_FASTCALL | METH_KEYWORDS,
     "pixel_to_gripper_point(cam_idx, pixel, rig_cal, laser_planes_rig, base_se3_gripper=None)\n--\n\n"
     "Map a laser pixel in a rig camera to a 3D point in the robot gripper frame.\n\n"
     "Parameters\n----------\n"
     "cam_idx:\n    Index of the camera that observed the pixel.\n"
     "pixel:\n    Observed pixel as [u, v] (a list or tuple of 2 floats).\n"
     "rig_cal:\n    Rig hand-eye calibration export (a `RigHandeyeExport` payload).\n"
     "laser_planes_rig:\n    Per-camera laser planes expressed in rig frame (a list of `LaserPlane` payloads).\n"
     "base_se3_gripper:\n    Robot gripper pose at observation time (an `Iso3` payload).\n"
     "    Required for EyeToHand mode; ignored for EyeInHand.\n\n"
     "Returns\n-------\n"
     "list[float]\n    The 3D point [x, y, z] in the gripper frame.\n\n"
     "Raises\n------\n"
     "ValueError\n    If the camera index is out of range, a payload holds a non-finite value,\n"
     "    or a required argument is missing.\n"
     "RuntimeError\n    If the ray is parallel to the laser plane.\n"
     PAYLOAD_REFERENCE},
    {"library_version", library_version, METH_NOARGS,
     "library_version()\n--\n\n"
     "Return the version of the native library embedded in this extension module.\n"},
};

// Adds one function object to the module and its name to `__all__`.
int add_function(PyObject* module, PyMethodDef* def) {
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  if (!modname) return -1;
  Ref fn = Ref::steal(PyCFunction_NewEx(def, module, modname.get()));
  if (!fn) return -1;
  Ref name = Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!name) return -1;
  if (!PyUnicode_Check(name.get())) {
    PyErr_SetString(PyExc_TypeError, "function __name__ must be a str");
    return -1;
  }
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  } else if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
    return -1;
  }
  if (PyList_Append(all.get(), name.get()) < 0) return -1;
  return PyObject_SetAttr(module, name.get(), fn.get());
}

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "expected a module object");
    return -1;
  }
  if (lumetra_python::module_state_init(module) < 0) return -1;
  for (PyMethodDef& def : kFunctions) {
    if (add_function(module, &def) < 0) return -1;
  }
  return 0;
}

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

PyMODINIT_FUNC PyInit__lumetra() { return PyModuleDef_Init(&kModule); }
