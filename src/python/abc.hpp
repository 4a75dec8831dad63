// The abstract `Mapping` and `Sequence` types of collections.abc, as the readers see
// them: the active module's own (python/state.hpp), imported when it was executed.
#pragma once

#include "python/pyref.hpp"

namespace lumetra_python {

// Borrowed references. Asking outside a module function is an internal fault.
PyObject* mapping_type();
PyObject* sequence_type();

// isinstance(obj, T): 1, 0, or -1 with the error set.
int is_instance(PyObject* obj, PyObject* type);

// isinstance(obj, T) for the payload readers: a raising test is reported through the
// interpreter's unraisable hook and counts as false.
bool instance_of(PyObject* obj, PyObject* type);

}  // namespace lumetra_python
