/*
 * Builds the text signature and the docstring of a function from its table row. The docstring
 * starts with the signature and grows by appending to one string, so the order of the calls is the
 * order of the sections.
 */
#include "python/module/function_table.hpp"

namespace lumetra_python::module {

namespace {

// The last paragraph of the docstring of every function that takes payloads.
constexpr const char* kPayloadReference =
    "Payload keys, defaults, units and frames: docs/payloads.md in the lumetra sources.\n";

// "name\n    line 1\n    line 2\n" (with a colon after the name for a parameter).
void append_entry(std::string& out, const DocEntry& entry, bool colon) {
  out += entry.name;
  if (colon) out += ':';
  out += "\n    ";
  for (const char* c = entry.doc; *c != '\0'; ++c) {
    out += *c;
    if (*c == '\n') out += "    ";
  }
  out += '\n';
}

void append_heading(std::string& out, const char* title) {
  out += '\n';
  out += title;
  out += '\n';
  // The underline matches the title's length: "Returns" gets seven dashes.
  out.append(std::string(title).size(), '-');
  out += '\n';
}

}  // namespace

std::string text_signature(const Function& f) {
  std::string out = std::string(f.name) + "(";
  for (std::size_t i = 0; i < f.param_count(); ++i) {
    if (i > 0) out += ", ";
    out += f.params[i].name;
    // With five parameters and `required` 4, only index 4 gets the default.
    if (i >= f.required) out += "=None";
  }
  return out + ")";
}

std::string docstring(const Function& f) {
  std::string out = text_signature(f) + "\n--\n\n" + f.summary + "\n";
  if (f.param_count() == 0) return out;
  append_heading(out, "Parameters");
  for (std::size_t i = 0; i < f.param_count(); ++i) append_entry(out, f.params[i], true);
  append_heading(out, "Returns");
  append_entry(out, f.returns, false);
  // The first entry decides whether the section appears, so `raises` must be filled from the
  // front.
  if (f.raises[0].name != nullptr) {
    append_heading(out, "Raises");
    for (const DocEntry& e : f.raises) {
      if (e.name != nullptr) append_entry(out, e, false);
    }
  }
  return out + "\n" + kPayloadReference;
}

}  // namespace lumetra_python::module
