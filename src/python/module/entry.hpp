// Bodies of the module's functions that take arguments. Each is a fastcall entry
// point: it binds its arguments, walks and reads the payloads and runs its work,
// raising the documented Python exceptions.
#pragma once

#include "python/pyref.hpp"

namespace lumetra_python::module {

using FastcallFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

PyObject* run_planar_intrinsics(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* run_single_cam_handeye(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* run_rig_extrinsics(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* run_rig_handeye(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* run_laserline_device(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* run_scheimpflug_intrinsics(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* run_rig_laserline_device(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* run_rig_handeye_laserline(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* pixel_to_gripper_point(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* library_version(PyObject*, PyObject*);

}  // namespace lumetra_python::module
