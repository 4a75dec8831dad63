// Raising Python exceptions from the binding layer, and the guard that keeps C++
// exceptions from unwinding into the interpreter.
#pragma once

#include "python/pyref.hpp"

#include <string>

namespace lumetra_python {

// The binding layer's panic exception: an internal fault inside a function surfaces
// as this class, which derives directly from BaseException. It is not a module
// attribute; each module object makes its own when it is executed (python/state.hpp).
// nullptr outside a module function.
PyObject* panic_type();

// Each sets the Python error and returns nullptr, for `return raise_x(...)`. The whole
// message is used, NUL characters included; bytes that are no UTF-8 show as
// replacement characters.
PyObject* raise_type_error(const std::string& message);
PyObject* value_err(const std::string& message);
PyObject* runtime_err(const std::string& message);
PyObject* raise_panic(const std::string& message);

// The frame of every module function: makes `module`'s state the active one, runs
// `body` (which returns a new reference or nullptr with an error set) and turns any
// escaping C++ exception into the panic exception. For the duration of the call the
// library's long loops can be interrupted: they ask `interrupt_probe` between units of
// work, and an interrupt unwinds to here as `lumetra_core::Interrupted`, which leaves
// the interpreter's pending exception (KeyboardInterrupt for Ctrl-C) as the result.
template <class F>
PyObject* guarded(PyObject* module, F&& body) noexcept;

// Runs the interpreter's signal handlers (the calling thread holds the interpreter
// lock); true when one raised, its exception then pending.
bool interrupt_probe();

// str(obj) as UTF-8, the whole text (NUL characters included); `fallback` when str()
// or the encoding fails, whose error is then dropped.
std::string str_text(PyObject* obj, const char* fallback);

// Exception type's qualified name and str() of the pending exception, as
// "{type}: {str}" ("<exception str() failed>" when str() raises). Clears the error.
std::string fetch_error_text();

}  // namespace lumetra_python

#include <exception>
#include <new>

#include "core/fault.hpp"
#include "core/interrupt.hpp"
#include "python/state.hpp"

namespace lumetra_python {

template <class F>
PyObject* guarded(PyObject* module, F&& body) noexcept {
  const ActiveState active(module);
  try {
    const lumetra_core::InterruptScope interruptible(interrupt_probe);
    return body();
  } catch (const lumetra_core::Interrupted&) {
    // The probe left the handler's exception pending; keep the result an exception
    // even if a handler returned without raising one.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
  } catch (const lumetra_core::InternalFault& e) {
    return raise_panic(e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  } catch (const std::exception& e) {
    return raise_panic(e.what());
  } catch (...) {
    return raise_panic("unknown internal fault");
  }
}

}  // namespace lumetra_python
