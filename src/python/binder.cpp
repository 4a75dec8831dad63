/*
 * Sorts the arguments of a Python call into the slots of a parameter table: positionals from the
 * front, then keywords by name, then a check that the required slots are filled. Failures raise a
 * TypeError and return false, possibly with `out` partly filled. The slots hold borrowed pointers,
 * as no reference is taken.
 */
#include "python/binder.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "python/errors.hpp"

namespace lumetra_python {

namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += (i + 1 == names.size()) ? ", and " : ", ";
      }
    }
    out += "'" + names[i] + "'";
  }
  return out;
}

}  // namespace

bool bind_arguments(const ParamTable& t, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, Arguments& out) {
  // Null marks an unfilled slot. The duplicate and missing tests below rely on it, and an omitted
  // optional parameter stays null.
  out.fill(nullptr);
  const auto npos = static_cast<std::size_t>(nargs);
  if (npos > t.count) {
    const char* verb = npos == 1 ? "was" : "were";
    if (t.required == t.count) {
      raise_type_error(fmt::format("{}() takes {} positional arguments but {} {} given", t.function,
                                   t.count, npos, verb));
    } else {
      raise_type_error(fmt::format("{}() takes from {} to {} positional arguments but {} {} given",
                                   t.function, t.required, t.count, npos, verb));
    }
    return false;
  }
  for (std::size_t i = 0; i < npos; ++i) out[i] = args[i];

  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, k);
    std::size_t match = t.count;
    // A name that is not a string ends the loop at once, leaving `match` at `t.count`, the value
    // for unknown keywords.
    for (std::size_t i = 0; i < t.count && PyUnicode_Check(name); ++i) {
      if (PyUnicode_CompareWithASCIIString(name, t.names[i]) == 0) {
        match = i;
        break;
      }
    }
    if (match == t.count) {
      raise_type_error(
          fmt::format("{}() got an unexpected keyword argument '{}'", t.function, str_text(name, "?")));
      return false;
    }
    if (out[match] != nullptr) {
      raise_type_error(
          fmt::format("{}() got multiple values for argument '{}'", t.function, t.names[match]));
      return false;
    }
    // Keyword values follow the positionals in `args`: with two positionals, the first keyword's
    // value is `args[2]`.
    out[match] = args[nargs + k];
  }

  std::vector<std::string> missing;
  // The required parameters are the first `t.required` entries of the table.
  for (std::size_t i = 0; i < t.required; ++i) {
    if (out[i] == nullptr) missing.emplace_back(t.names[i]);
  }
  if (!missing.empty()) {
    raise_type_error(fmt::format("{}() missing {} required positional {}: {}", t.function,
                                 missing.size(), missing.size() == 1 ? "argument" : "arguments",
                                 quoted_list(missing)));
    return false;
  }
  return true;
}

}  // namespace lumetra_python
