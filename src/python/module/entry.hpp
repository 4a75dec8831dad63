// Bodies of the module's functions besides the calibrations (whose common body is
// `calibrate`, road.hpp). A body receives its arguments as the function table bound
// them, walks and reads the payloads and runs its work, raising the documented Python
// exceptions.
#pragma once

#include "python/binder.hpp"
#include "python/pyref.hpp"

namespace lumetra_python::module {

// pixel_to_gripper_point(cam_idx, pixel, rig_cal, laser_planes_rig, base_se3_gripper=None)
PyObject* pixel_to_gripper_point(const Arguments& args);
// library_version()
PyObject* library_version(PyObject*, PyObject*);

}  // namespace lumetra_python::module
