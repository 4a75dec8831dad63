// The converter's vocabulary: results and their error, the messages shared by the
// readers, the options of a field, and the two templates the rest is built on:
// `Describe<T>` (a record's or enumeration's table, specialised in src/python/records)
// and `Codec<T>` (how one C++ type is read and written, specialised per kind).
#pragma once

#ifndef LUMETRA_PYTHON_CONVERT_PARTS
#error "include python/convert.hpp, the converter's umbrella header"
#endif

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/pyref.hpp"

namespace lumetra_python {

// ---------------------------------------------------------------------------------
// Results and messages

// A step of a value's place inside a payload: an item's index or an entry's key.
struct PathStep {
  std::size_t index = 0;
  std::string key;
  bool is_key = false;
};

struct ConvError {
  ConvError() = default;
  explicit ConvError(std::string text) : message(std::move(text)) {}

  std::string message;
  // A number read into a double was not finite. `message` is then the value's text
  // ("NaN", "inf", "-inf") and `path` its place below the argument, innermost step
  // first: each container that the error leaves adds its step (on this error path
  // only), and the error is raised as the finite-value walk's ValueError.
  bool non_finite = false;
  // The message is about one value of the payload (a plane normal of zero length, say):
  // its place is collected into `path` as for a non-finite number, and the error is
  // raised as "invalid {name} payload: {path}: {message}".
  bool located = false;
  std::vector<PathStep> path;

  bool has_path() const { return non_finite || located; }
  // An exception that is no ordinary error (KeyboardInterrupt, SystemExit) raised by
  // the payload's own code: it is raised again unchanged instead of the message.
  Ref raised;
};

// A non-finite value read into a double.
ConvError non_finite(double x);
// A value refused for `message`, reported with its place in the payload.
ConvError located(std::string message);
// On the error path of a container read: adds the failing value's step.
inline ConvError&& at_index(ConvError&& e, std::size_t i) {
  if (e.has_path()) e.path.push_back(PathStep{i, {}, false});
  return std::move(e);
}
inline ConvError&& at_key(ConvError&& e, std::string_view key) {
  if (e.has_path()) e.path.push_back(PathStep{0, std::string(key), true});
  return std::move(e);
}

template <class T>
using ReadResult = std::expected<T, ConvError>;
using WriteResult = std::expected<Ref, ConvError>;
using Status = std::optional<ConvError>;  // nullopt on success

// The pending Python exception as "QualifiedTypeName: str(exc)"; clears it. An
// exception that is not an `Exception` (KeyboardInterrupt, SystemExit, a nested
// call's panic) is kept to be raised again as it is.
ConvError host_error();
// "unexpected type: 'set' object is not an instance of 'Sequence'" (None: "'None' is
// not an instance of ...").
ConvError wrong_container(PyObject* obj, std::string_view expected);
// Expected-name lists: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(const std::vector<std::string>& names);
// Qualified name of the object's type.
std::string type_qualname(PyObject* obj);

enum class LengthText {
  Sequence,     // "expected sequence of length {N}, got {n}"
  MatrixArray,  // "invalid length {n or N}, expected a matrix array"
};

struct FieldOpts {
  std::vector<std::string> aliases{};
  bool omit_when_absent = false;
  bool accept_sets = false;
  LengthText length_text = LengthText::Sequence;
  bool share_equal = false;
};

inline const FieldOpts kNoOpts{};

// ---------------------------------------------------------------------------------
// Describe<T>: the table of a record or enumeration (specialise it).

template <class T>
struct Describe {};

template <class T>
concept Described = requires { Describe<T>::get(); };

template <class T>
struct Codec;  // specialised per kind (convert_codecs.hpp, convert_tables.hpp)

}  // namespace lumetra_python
