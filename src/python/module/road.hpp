// The common road of every calibration function: walk the payloads, read them, run
// the problem type's session, export, and write the export back to Python. Each
// failure on the road becomes the Python exception and text the caller relies on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/memory.hpp"
#include "pipeline/session.hpp"
#include "python/binder.hpp"
#include "python/convert.hpp"
#include "python/errors.hpp"
#include "python/validation.hpp"

namespace lumetra_python::module {

// Walks `input` and `config` (config only when given) before anything is read, so a
// non-finite value anywhere is reported first.
bool walk_input_and_config(PyObject* input, PyObject* config);

// An unsigned index argument by the interpreter's integer conversion (an int, a bool,
// or an object with __index__). On failure the interpreter's own exception is left set
// (OverflowError for a negative or too large value, TypeError for anything else), with
// the note "while processing '{name}'" added.
std::optional<std::uint64_t> index_argument(const char* name, PyObject* obj);

// The numerical failure of an export holding a non-finite value: "numerical failure:
// the export holds a non-finite value at {path} ({value})".
std::string non_finite_export(const NonFiniteOutput& bad);

// The body of the calibration function of problem type P, over its arguments `input`
// and `config`. The pipeline's run function is the `run_calibration` of P's session
// type, found in the pipeline's own namespace; it runs without seeds or options (the
// configuration has been set on the session).
template <class P>
PyObject* calibrate(const Arguments& args) {
  using Session = lumetra_pipeline::CalibrationSession<P>;
  PyObject* const input = args[0];
  PyObject* const config = args[1];
  if (!walk_input_and_config(input, config)) return nullptr;
  auto in = read_payload<typename P::Input>(input);
  if (!in) {
    raise_payload_error("input", in.error());
    return nullptr;
  }
  std::optional<typename P::Config> cfg;
  if (given(config)) {
    auto read = read_payload<typename P::Config>(config);
    if (!read) {
      raise_payload_error("config", read.error());
      return nullptr;
    }
    cfg = std::move(*read);
  }
  std::optional<Session> held_session(std::in_place);
  Session& session = *held_session;
  if (auto r = session.set_input(std::move(*in)); !r) {
    return value_err(fmt::format("invalid input: {}", r.error().to_string()));
  }
  if (cfg) {
    if (auto r = session.set_config(std::move(*cfg)); !r) {
      return value_err(fmt::format("invalid config: {}", r.error().to_string()));
    }
  }
  if (auto r = run_calibration(session); !r) {
    return runtime_err(fmt::format("calibration failed: {}", r.error().to_string()));
  }
  auto exported = session.export_();
  if (!exported) {
    return runtime_err(fmt::format("failed to export results: {}", exported.error().to_string()));
  }
  // The session's dataset and step states, and the solver's freed working memory, go
  // before the result is written: the Python objects do not stack on them.
  held_session.reset();
  lumetra_core::release_free_memory();
  auto out = write_payload(*exported);
  if (!out) {
    return runtime_err(
        fmt::format("failed to convert output to Python object: {}", out.error().message));
  }
  // Every export of every pipeline passes here: none may hand out a NaN or infinity.
  if (auto bad = first_non_finite_output(out->get())) {
    return runtime_err(fmt::format("failed to export results: {}", non_finite_export(*bad)));
  }
  return out->release();
}

}  // namespace lumetra_python::module
