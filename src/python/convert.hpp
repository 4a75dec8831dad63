// The payload converter: one generic reader and one generic writer between Python
// objects and this library's records, driven by a declarative table per record.
//
// ---------------------------------------------------------------------------------
// Describing a record
// ---------------------------------------------------------------------------------
// Records stay plain structs in src/core, src/optim and src/pipeline. Their payload
// form is a field table in src/python/records (core.cpp, ...): specialise
// `Describe<T>` with a static `get()` that returns the table, declared in a header so
// that every reader of an enclosing record sees it.
//
//   // records/core.hpp
//   template <> struct Describe<lumetra_core::ScheimpflugParams> {
//     static const Record<lumetra_core::ScheimpflugParams>& get();
//   };
//
//   // records/core.cpp
//   const Record<ScheimpflugParams>& Describe<ScheimpflugParams>::get() {
//     static const auto table = Record<ScheimpflugParams>("ScheimpflugParams")
//         .field("tilt_x", &ScheimpflugParams::tilt_x, {.aliases = {"tau_x"}})
//         .field("tilt_y", &ScheimpflugParams::tilt_y, {.aliases = {"tau_y"}});
//     return table;
//   }
//
// A field's kind follows from its C++ type:
//   record (anything with a Describe<T>)   dict / Mapping / dataclass  -> dict
//   std::optional<T>                       None = absent               -> None or T
//   std::vector<T>                         list / tuple / Sequence     -> list
//   std::array<T, N>, Eigen fixed vectors  exactly N items             -> tuple
//   Eigen fixed R x C matrices             R rows of C items           -> tuple of row tuples
//   bool                                   any object, by truth value  -> bool
//   std::uint64_t (= std::size_t)          int / __index__             -> int
//   std::uint32_t                          int / __index__, 0..2^32-1  -> int
//   double                                 float / int / __float__     -> float
//   std::string                            str                         -> str
//   externally tagged enum (Enum<E>)       "Name" or {"Name": content} -> "Name" / {"Name": content}
//   enum tagged by a key (TaggedEnum<E>)   {"kind": "Name", fields...} -> {"kind": "Name", fields...}
//
// Presence: a plain member is required ("missing field `x`"); a std::optional member
// reads as absent when its key is missing; `.defaulted(name, &R::m, value)` takes the
// value when the key is missing. Field options (`FieldOpts`, designated initialisers):
//   .aliases           alternative input names (never written);
//   .omit_when_absent  an absent optional is left out of the written dict (else None);
//   .accept_sets       a variable-length list may also be a set/frozenset. Only for
//                      lists of indices: a set has no order, so ordered data (points,
//                      pixels, weights, views, cameras, poses, planes) rejects it;
//   .length_text       wording of a fixed-length array's length error;
//   .share_equal       within one write, equal values of the field are written as one
//                      shared object (ints and fixed-size vectors, all immutable): for
//                      a field that repeats across thousands of records, such as a
//                      residual's target point or view index.
// Record options: `.reject_unknown()` (configuration records: "unknown field `x`,
// expected ...") or the default, which ignores unknown keys without looking at their
// values; `.check(fn)` runs after a successful read and may normalise the record or
// reject it with its own text (a returned string is the conversion message);
// `.check_field(name, fn)` is such a check about one field's value, whose message names
// that field's place ("invalid input payload: input.views[5].meta.base_se3_gripper.
// rotation: ...", as a located error does).
//
// Enumerations:
//   template <> struct Describe<HandEyeMode> { static const Enum<HandEyeMode>& get(); };
//   ... Enum<HandEyeMode>("HandEyeMode")
//           .unit("EyeInHand", HandEyeMode::EyeInHand)
//           .unit("EyeToHand", HandEyeMode::EyeToHand);
//   // RobustLoss = std::variant<NoLoss, Huber, Cauchy, Arctan>, Huber = {double scale}
//   ... Enum<RobustLoss>("RobustLoss")
//           .unit<NoLoss>("None").record<Huber>("Huber").record<Cauchy>("Cauchy") ...
//   // tagged by a key inside the mapping, read through the neutral form
//   ... TaggedEnum<SensorMode>("SensorMode", "kind")
//           .unit<PinholeMode>("Pinhole").record<ScheimpflugMode>("Scheimpflug");
// `.newtype<T>(name)` is a variant whose content is a single value; `.variant(...)`
// takes hand-written functions for enum types that fit none of these shapes.
//
// A type with a form of its own can specialise `Codec<T>` directly (the interface is
// that of the codecs below); `field_as<C>(...)` uses codec C for one field only, e.g.
// `UnitCodec<T>` for a zero-size marker member written as None.
//
// ---------------------------------------------------------------------------------
// Reading and writing
// ---------------------------------------------------------------------------------
//   ReadResult<T> read_payload<T>(PyObject*)        record or conversion message
//   std::optional<T> parse_payload<T>(name, obj)    nullopt with TypeError
//                                                   "invalid {name} payload: {message}"
//   WriteResult write_payload(const T&)             new reference or conversion message
//
// Reading visits a mapping's entries in the mapping's own order (a dataclass's in the
// order of its declared fields), fails at the first error, then reports the first
// missing field in declaration order. Host errors (a failed conversion, a raising
// __len__) become "TypeName: str(exception)"; an exception that is no `Exception`
// (KeyboardInterrupt) goes through unchanged. Every number read into a double must be
// finite: a NaN or infinity, however it is given (numpy scalar, Decimal, __float__),
// fails with the finite-value walk's ValueError naming its path. A length reported by
// the payload bounds a loop but never sizes an allocation. The messages are part of
// the interface: see tests/python/test_converter.py.
//
// The neutral form: an enumeration tagged by a key is first taken in as a tree of
// plain values (`Neutral`), and its variant's fields are read from that tree with
// stricter rules (numbers keep their Python type, booleans must be bool) and the
// "invalid type: {}, expected {}" family of messages. Every codec therefore also has
// a `read_neutral`.
//
// ---------------------------------------------------------------------------------
// Parts
// ---------------------------------------------------------------------------------
// This header is the converter's one include; it brings in its parts, which refuse to
// be included on their own, and declares the entry points:
//   convert_base.hpp     results, the conversion error and its messages, field options,
//                        the `Describe<T>` and `Codec<T>` templates
//   convert_read.hpp     the readers' walk: the neutral form, mapping access, sequence
//                        access and fixed-length reads
//   convert_write.hpp    new lists and tuples, values shared within a write, the scope
//                        of one write
//   convert_tables.hpp   record and enumeration tables and the codec of described types
//   convert_codecs.hpp   the codecs of scalars, optionals, lists, arrays, Eigen vectors
//                        and matrices, and unit markers
// Their definitions that are no templates are in convert.cpp.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

// The parts, in the order they build on each other.
#define LUMETRA_PYTHON_CONVERT_PARTS
#include "python/convert_base.hpp"
#include "python/convert_read.hpp"
#include "python/convert_write.hpp"
#include "python/convert_tables.hpp"
#include "python/convert_codecs.hpp"
#undef LUMETRA_PYTHON_CONVERT_PARTS

namespace lumetra_python {

// ---------------------------------------------------------------------------------
// Entry points

template <class T>
ReadResult<T> read_payload(PyObject* obj) {
  return Codec<T>::read(obj);
}

template <class T>
WriteResult write_payload(const T& value) {
  const WriteScope scope;
  return Codec<T>::write(value);
}

// Sets TypeError "invalid {name} payload: {message}" ("invalid {name} payload: {path}:
// {message}" for a located error, the path starting at `name`); a non-finite number
// instead sets the walk's ValueError naming its path from `name`, and a kept exception
// is raised again unchanged.
void raise_payload_error(std::string_view name, const ConvError& error);

template <class T>
std::optional<T> parse_payload(std::string_view name, PyObject* obj) {
  auto value = read_payload<T>(obj);
  if (!value) {
    raise_payload_error(name, value.error());
    return std::nullopt;
  }
  return std::optional<T>(std::move(*value));
}

}  // namespace lumetra_python
