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
// reject it with its own text (a returned string is the conversion message).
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
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "core/interrupt.hpp"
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
// The neutral form: a Python value taken in as a tree of plain values.

struct Neutral {
  enum class Kind { Unit, Bool, Int, UInt, Float, Str, Bytes, Seq, Set, Map };
  Kind kind = Kind::Unit;
  bool b = false;
  std::int64_t i = 0;   // Int: negative integers
  std::uint64_t u = 0;  // UInt: non-negative integers
  double f = 0.0;
  std::string s;                                   // Str text, Bytes content, Set type name
  std::vector<Neutral> items;                      // Seq, Set
  std::vector<std::pair<Neutral, Neutral>> entries;  // Map, in the source order

  bool is_seq() const { return kind == Kind::Seq || kind == Kind::Set; }
};

// Takes a whole Python value into the neutral form ("unsupported type {}" for other
// objects; host errors as usual).
ReadResult<Neutral> to_neutral(PyObject* obj);
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\"", "sequence",
// "map", "unit value", "byte array".
std::string describe(const Neutral& v);
ConvError invalid_type(const Neutral& v, std::string_view expected);
ConvError invalid_value(const Neutral& v, std::string_view expected);
ConvError invalid_length(std::size_t len, std::string_view expected);
// "N elements in sequence" / "1 element in sequence"
std::string in_sequence(std::size_t n);
// A set given where order matters.
ConvError unordered_set(const Neutral& v);

// ---------------------------------------------------------------------------------
// Describe<T>: the table of a record or enumeration (specialise it).

template <class T>
struct Describe {};

template <class T>
concept Described = requires { Describe<T>::get(); };

template <class T>
struct Codec;  // specialised per kind below

// ---------------------------------------------------------------------------------
// Mapping access shared by the readers: dataclass instances, dicts and Mapping
// instances, with keys and values taken once.

class Entries {
 public:
  // Opens obj as a record source; on failure returns the conversion error.
  static ReadResult<Entries> open(PyObject* obj);
  // The same, but nullopt (no error) when obj is none of these.
  static ReadResult<std::optional<Entries>> try_open(PyObject* obj);
  Py_ssize_t size() const { return len_; }
  // Borrowed-or-new references as Ref; errors in the host-error form.
  ReadResult<Ref> key(Py_ssize_t i) const;
  ReadResult<Ref> value(Py_ssize_t i) const;

 private:
  Ref keys_;
  Ref values_;  // mapping: the values() list; dataclass: the instance __dict__
  bool dataclass_ = false;
  Py_ssize_t len_ = 0;
};

// isinstance tests that report a raising test through the unraisable hook.
bool is_mapping(PyObject* obj);
bool is_sequence(PyObject* obj);

// The text of a str key; nullopt when obj is not a str.
ReadResult<std::optional<std::string_view>> str_key(PyObject* obj);

// ---------------------------------------------------------------------------------
// Record tables

enum class UnknownKeys { Ignore, Reject };
enum class Presence { Required, Optional, Defaulted };

// One field of a record, with its kind's functions erased over the record type.
struct FieldEntry {
  std::string name;
  FieldOpts opts;
  Presence presence = Presence::Required;
  std::function<Status(PyObject*, void*)> read;
  std::function<Status(const Neutral&, void*)> read_neutral;
  std::function<WriteResult(const void*)> write;
  std::function<bool(const void*)> is_absent;  // for omit_when_absent
  std::function<void(void*)> fill_missing;     // Optional: reset; Defaulted: default
  mutable PyObject* key_object = nullptr;      // interned key, kept for the process
};

class RecordTable {
 public:
  explicit RecordTable(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  const std::vector<FieldEntry>& fields() const { return fields_; }

  Status read_into(PyObject* obj, void* out) const;
  // From the neutral form: a map, or a sequence of the fields in declaration order.
  // `what` is the expectation text ("struct Name").
  Status read_neutral_into(const Neutral& v, void* out, std::string_view what) const;
  // Appends the fields to an existing dict.
  Status write_fields(PyObject* dict, const void* in) const;
  WriteResult write(const void* in) const;

 protected:
  int match(std::string_view key) const;
  Status unknown_field(std::string_view key) const;
  Status fill_missing(const std::vector<char>& filled, void* out) const;

  std::string name_;
  UnknownKeys unknown_ = UnknownKeys::Ignore;
  std::vector<FieldEntry> fields_;
};

template <class R>
class Record : public RecordTable {
 public:
  using Check = std::function<std::optional<std::string>(R&)>;

  explicit Record(std::string name) : RecordTable(std::move(name)) {}

  // `B` is R or a base of R (a member inherited from a shared base struct).
  template <class M, class B>
  Record&& field(std::string name, M B::*member, FieldOpts opts = {}) &&;
  template <class M, class B, class D>
  Record&& defaulted(std::string name, M B::*member, D value, FieldOpts opts = {}) &&;
  // A field read and written by codec C instead of Codec<M>.
  template <class C, class M, class B>
  Record&& field_as(std::string name, M B::*member, FieldOpts opts = {}) &&;
  Record&& reject_unknown() && {
    unknown_ = UnknownKeys::Reject;
    return std::move(*this);
  }
  Record&& check(Check fn) && {
    checks_.push_back(std::move(fn));
    return std::move(*this);
  }

  ReadResult<R> read(PyObject* obj) const;
  ReadResult<R> read_neutral(const Neutral& v) const;
  ReadResult<R> read_neutral(const Neutral& v, std::string_view what) const;
  WriteResult write(const R& value) const { return RecordTable::write(&value); }

 private:
  template <class C, class M, class B>
  Record&& add(std::string name, M B::*member, FieldOpts opts, Presence presence,
               std::function<void(void*)> fill) &&;
  ReadResult<R> finish(R&& value) const;

  std::vector<Check> checks_;
};

// ---------------------------------------------------------------------------------
// Enumeration tables

enum class VariantKind { Unit, Struct, Newtype };

struct VariantEntry {
  std::string name;
  VariantKind kind = VariantKind::Unit;
  // Content readers (not used for unit variants of external enums).
  std::function<Status(PyObject*, void*)> read;
  std::function<Status(const Neutral&, void*)> read_neutral;
  std::function<void(void*)> make_unit;
  std::function<bool(const void*)> holds;
  // Content writer: the content object (externally tagged) or nullptr for units.
  std::function<WriteResult(const void*)> write;
  // For tagged enums: appends the variant's fields to the dict after the tag.
  std::function<Status(PyObject*, const void*)> write_fields;
  mutable PyObject* name_object = nullptr;
};

class EnumTable {
 public:
  explicit EnumTable(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  // Externally tagged.
  Status read_into(PyObject* obj, void* out) const;
  Status read_neutral_into(const Neutral& v, void* out) const;
  WriteResult write(const void* in) const;

 protected:
  int match(std::string_view name) const;
  ConvError unknown_variant(std::string_view name) const;
  std::vector<std::string> names() const;
  const VariantEntry* holding(const void* in) const;
  Status read_identifier(const Neutral& id, int& index) const;

  std::string name_;
  std::vector<VariantEntry> variants_;
};

class TaggedEnumTable : public EnumTable {
 public:
  TaggedEnumTable(std::string name, std::string tag) : EnumTable(std::move(name)), tag_(std::move(tag)) {}

  Status read_into(PyObject* obj, void* out) const;
  Status read_neutral_into(const Neutral& v, void* out) const;
  WriteResult write(const void* in) const;

 protected:
  Status read_variant(int index, const Neutral& content, void* out) const;
  std::string expecting() const { return "internally tagged enum " + name_; }
  std::string tag_;
  mutable PyObject* tag_object_ = nullptr;
};

namespace detail {
template <class E, class Base>
struct EnumBuilder : Base {
  using Base::Base;

  // A unit variant of an enum class (or any ==-comparable value).
  EnumBuilder&& unit(std::string name, E value) &&;
  // Unit variants from a list of {value, name} rows, in the list's order.
  template <class Rows>
  EnumBuilder&& units(const Rows& rows) && {
    for (const auto& [value, name] : rows) std::move(*this).unit(std::string(name), value);
    return std::move(*this);
  }
  // Variants of a std::variant: an empty struct, a record, a single value.
  template <class Alt>
  EnumBuilder&& unit(std::string name) &&;
  template <class Alt>
  EnumBuilder&& record(std::string name) &&;
  template <class Alt>
  EnumBuilder&& newtype(std::string name) &&;
  // Anything else: hand-written functions over E.
  EnumBuilder&& variant(VariantEntry entry) && {
    this->variants_.push_back(std::move(entry));
    return std::move(*this);
  }

  ReadResult<E> read(PyObject* obj) const {
    E out{};
    if (auto e = Base::read_into(obj, &out)) return std::unexpected(std::move(*e));
    return out;
  }
  ReadResult<E> read_neutral(const Neutral& v) const {
    E out{};
    if (auto e = Base::read_neutral_into(v, &out)) return std::unexpected(std::move(*e));
    return out;
  }
  WriteResult write(const E& value) const { return Base::write(&value); }
};
}  // namespace detail

template <class E>
using Enum = detail::EnumBuilder<E, EnumTable>;
template <class E>
using TaggedEnum = detail::EnumBuilder<E, TaggedEnumTable>;

// ---------------------------------------------------------------------------------
// Codecs of the scalar kinds (definitions in convert.cpp)

template <>
struct Codec<bool> {
  static ReadResult<bool> read(PyObject* obj, const FieldOpts& = kNoOpts);
  static ReadResult<bool> read_neutral(const Neutral& v, const FieldOpts& = kNoOpts);
  static WriteResult write(bool value, const FieldOpts& = kNoOpts);
  static std::string expecting() { return "a boolean"; }
};

template <>
struct Codec<std::uint64_t> {
  static ReadResult<std::uint64_t> read(PyObject* obj, const FieldOpts& = kNoOpts);
  static ReadResult<std::uint64_t> read_neutral(const Neutral& v, const FieldOpts& = kNoOpts);
  static WriteResult write(std::uint64_t value, const FieldOpts& = kNoOpts);
  static std::string expecting() { return "u64"; }
};

template <>
struct Codec<std::uint32_t> {
  static ReadResult<std::uint32_t> read(PyObject* obj, const FieldOpts& = kNoOpts);
  static ReadResult<std::uint32_t> read_neutral(const Neutral& v, const FieldOpts& = kNoOpts);
  static WriteResult write(std::uint32_t value, const FieldOpts& = kNoOpts);
  static std::string expecting() { return "u32"; }
};

template <>
struct Codec<double> {
  static ReadResult<double> read(PyObject* obj, const FieldOpts& = kNoOpts);
  static ReadResult<double> read_neutral(const Neutral& v, const FieldOpts& = kNoOpts);
  static WriteResult write(double value, const FieldOpts& = kNoOpts);
  static std::string expecting() { return "f64"; }
};

template <>
struct Codec<std::string> {
  static ReadResult<std::string> read(PyObject* obj, const FieldOpts& = kNoOpts);
  static ReadResult<std::string> read_neutral(const Neutral& v, const FieldOpts& = kNoOpts);
  static WriteResult write(const std::string& value, const FieldOpts& = kNoOpts);
  static std::string expecting() { return "a string"; }
};

// ---------------------------------------------------------------------------------
// Sequences

namespace detail {

// A list, tuple or Sequence instance, or (when allowed) a set, opened for reading by
// index: length taken once, items fetched one by one.
class SeqReader {
 public:
  // Anything else fails with the wrong-container message for `Sequence`.
  static ReadResult<SeqReader> open(PyObject* obj, bool accept_sets);
  Py_ssize_t size() const { return len_; }
  ReadResult<Ref> item(Py_ssize_t i);

 private:
  Ref obj_;
  Ref iter_;  // sets: iterated in their own order
  Py_ssize_t len_ = 0;
  enum class Mode { List, Tuple, Protocol, Set } mode_ = Mode::Protocol;
};

// Room reserved before reading a sequence of a caller-given length: never more than
// a small number of items, however large the length claims to be.
inline constexpr std::size_t kMaxReserve = 1024;
inline std::size_t capped_reserve(Py_ssize_t len) {
  return len <= 0 ? 0 : (static_cast<std::size_t>(len) < kMaxReserve ? static_cast<std::size_t>(len) : kMaxReserve);
}

ConvError fixed_length_error(std::size_t want, std::size_t got, LengthText text);
ConvError neutral_length_short(std::size_t got, std::size_t want, LengthText text);
ConvError neutral_length_long(std::size_t got, std::size_t want, LengthText text);
ReadResult<Ref> new_list(Py_ssize_t n);
ReadResult<Ref> new_tuple(Py_ssize_t n);

// Reads exactly N items into out[0..N) through `Codec<Item>`.
template <class Item, class Store>
Status read_fixed(PyObject* obj, std::size_t n, const FieldOpts& opts, Store&& store) {
  auto seq = SeqReader::open(obj, false);
  if (!seq) return std::move(seq.error());
  if (static_cast<std::size_t>(seq->size()) != n) {
    return fixed_length_error(n, static_cast<std::size_t>(seq->size()), opts.length_text);
  }
  for (std::size_t i = 0; i < n; ++i) {
    auto item = seq->item(static_cast<Py_ssize_t>(i));
    if (!item) return std::move(item.error());
    auto value = Codec<Item>::read(item->get());
    if (!value) return at_index(std::move(value.error()), i);
    store(i, std::move(*value));
  }
  return std::nullopt;
}

template <class Item, class Store>
Status read_fixed_neutral(const Neutral& v, std::size_t n, const FieldOpts& opts,
                          std::string_view what, Store&& store) {
  if (v.kind == Neutral::Kind::Set) return unordered_set(v);
  if (v.kind != Neutral::Kind::Seq) return invalid_type(v, what);
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= v.items.size()) return neutral_length_short(v.items.size(), n, opts.length_text);
    auto value = Codec<Item>::read_neutral(v.items[i]);
    if (!value) return at_index(std::move(value.error()), i);
    store(i, std::move(*value));
  }
  if (v.items.size() > n) return neutral_length_long(v.items.size(), n, opts.length_text);
  return std::nullopt;
}

// The objects that one write shares among equal values of `.share_equal` fields. A
// key is a kind tag and up to four 64-bit words (the value's bits). Outside a write
// (no `WriteScope`) nothing is shared.
struct SharedKey {
  std::array<std::uint64_t, 5> words{};
  bool operator==(const SharedKey&) const = default;
};
// A borrowed reference to the object written for `key` in this write, or null.
PyObject* shared_value(const SharedKey& key);
// Remembers `obj` (a new, immutable object) as the one to share for `key`.
void share_value(const SharedKey& key, PyObject* obj);

// Writes through `make` unless an equal value was already written in this write.
template <class Make>
WriteResult write_shared(bool share, const SharedKey& key, Make&& make) {
  if (!share) return make();
  if (PyObject* known = shared_value(key)) return Ref::borrow(known);
  auto made = make();
  if (made) share_value(key, made->get());
  return made;
}

// Stops the cyclic collector from tracking a filled tuple whose items can never be
// part of a cycle (numbers, strings, None, tuples it already stopped tracking): the
// interpreter's own collector does the same when it meets such a tuple, but only
// after scanning it. A dict that holds nothing tracked stays untracked by itself, so
// a record of numbers and such tuples costs the collector nothing.
void untrack_if_atomic(PyObject* tuple);

template <class Item, class Get>
WriteResult write_tuple(std::size_t n, Get&& get) {
  auto tuple = new_tuple(static_cast<Py_ssize_t>(n));
  if (!tuple) return tuple;
  for (std::size_t i = 0; i < n; ++i) {
    auto item = Codec<Item>::write(get(i));
    if (!item) return item;
    PyTuple_SET_ITEM(tuple->get(), static_cast<Py_ssize_t>(i), item->release());
  }
  untrack_if_atomic(tuple->get());
  return tuple;
}

inline std::string array_expecting(std::size_t n, LengthText text) {
  return text == LengthText::MatrixArray ? std::string("a matrix array")
                                         : "an array of length " + std::to_string(n);
}

}  // namespace detail

template <class T>
struct Codec<std::optional<T>> {
  static ReadResult<std::optional<T>> read(PyObject* obj, const FieldOpts& opts = kNoOpts) {
    if (obj == Py_None) return std::optional<T>{};
    auto v = Codec<T>::read(obj, opts);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
  static ReadResult<std::optional<T>> read_neutral(const Neutral& v, const FieldOpts& opts = kNoOpts) {
    if (v.kind == Neutral::Kind::Unit) return std::optional<T>{};
    auto inner = Codec<T>::read_neutral(v, opts);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
  static WriteResult write(const std::optional<T>& value, const FieldOpts& opts = kNoOpts) {
    if (!value) return Ref::borrow(Py_None);
    return Codec<T>::write(*value, opts);
  }
  static std::string expecting() { return "option"; }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  using V = std::vector<T, A>;
  static ReadResult<V> read(PyObject* obj, const FieldOpts& opts = kNoOpts) {
    auto seq = detail::SeqReader::open(obj, opts.accept_sets);
    if (!seq) return std::unexpected(std::move(seq.error()));
    V out;
    // The length comes from the caller's __len__: it bounds the loop, but memory is
    // only taken for the items actually read.
    out.reserve(detail::capped_reserve(seq->size()));
    for (Py_ssize_t i = 0; i < seq->size(); ++i) {
      auto item = seq->item(i);
      if (!item) return std::unexpected(std::move(item.error()));
      auto value = Codec<T>::read(item->get());
      if (!value) return std::unexpected(at_index(std::move(value.error()), static_cast<std::size_t>(i)));
      out.push_back(std::move(*value));
    }
    return out;
  }
  static ReadResult<V> read_neutral(const Neutral& v, const FieldOpts& opts = kNoOpts) {
    if (v.kind == Neutral::Kind::Set && !opts.accept_sets) return std::unexpected(unordered_set(v));
    if (!v.is_seq()) return std::unexpected(invalid_type(v, expecting()));
    V out;
    out.reserve(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      auto value = Codec<T>::read_neutral(v.items[i]);
      if (!value) return std::unexpected(at_index(std::move(value.error()), i));
      out.push_back(std::move(*value));
    }
    return out;
  }
  static WriteResult write(const V& value, const FieldOpts& = kNoOpts) {
    auto list = detail::new_list(static_cast<Py_ssize_t>(value.size()));
    if (!list) return list;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A long list takes a while to write (the per-feature residuals of a large rig,
      // a few hundred thousand records, about a third of a second): it gives way to an
      // interrupt every thousand items. The list and the items written so far are
      // released as the interrupt unwinds.
      if (i % 1024 == 1023) lumetra_core::check_interrupt();
      auto item = Codec<T>::write(value[i]);
      if (!item) return item;
      PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), item->release());
    }
    return list;
  }
  static std::string expecting() { return "a sequence"; }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  using V = std::array<T, N>;
  static ReadResult<V> read(PyObject* obj, const FieldOpts& opts = kNoOpts) {
    V out{};
    auto e = detail::read_fixed<T>(obj, N, opts, [&](std::size_t i, T&& x) { out[i] = std::move(x); });
    if (e) return std::unexpected(std::move(*e));
    return out;
  }
  static ReadResult<V> read_neutral(const Neutral& v, const FieldOpts& opts = kNoOpts) {
    V out{};
    auto e = detail::read_fixed_neutral<T>(v, N, opts, detail::array_expecting(N, opts.length_text),
                                           [&](std::size_t i, T&& x) { out[i] = std::move(x); });
    if (e) return std::unexpected(std::move(*e));
    return out;
  }
  static WriteResult write(const V& value, const FieldOpts& = kNoOpts) {
    return detail::write_tuple<T>(N, [&](std::size_t i) -> const T& { return value[i]; });
  }
  static std::string expecting() { return detail::array_expecting(N, LengthText::Sequence); }
};

// Fixed-size Eigen vectors are flat tuples; matrices are tuples of row tuples.
template <class S, int R, int C, int O, int MR, int MC>
  requires(R > 0 && C > 0)
struct Codec<Eigen::Matrix<S, R, C, O, MR, MC>> {
  using M = Eigen::Matrix<S, R, C, O, MR, MC>;
  static constexpr bool kVector = (R == 1 || C == 1);
  using Row = std::array<S, static_cast<std::size_t>(C)>;

  static ReadResult<M> read(PyObject* obj, const FieldOpts& opts = kNoOpts) {
    M out;
    Status e;
    if constexpr (kVector) {
      e = detail::read_fixed<S>(obj, R * C, opts, [&](std::size_t i, S&& x) { out(static_cast<Eigen::Index>(i)) = x; });
    } else {
      e = detail::read_fixed<Row>(obj, R, opts, [&](std::size_t r, Row&& row) {
        for (int c = 0; c < C; ++c) out(static_cast<Eigen::Index>(r), c) = row[static_cast<std::size_t>(c)];
      });
    }
    if (e) return std::unexpected(std::move(*e));
    return out;
  }
  static ReadResult<M> read_neutral(const Neutral& v, const FieldOpts& opts = kNoOpts) {
    M out;
    Status e;
    if constexpr (kVector) {
      e = detail::read_fixed_neutral<S>(v, R * C, opts, detail::array_expecting(R * C, opts.length_text),
                                        [&](std::size_t i, S&& x) { out(static_cast<Eigen::Index>(i)) = x; });
    } else {
      e = detail::read_fixed_neutral<Row>(v, R, opts, detail::array_expecting(R, opts.length_text),
                                          [&](std::size_t r, Row&& row) {
                                            for (int c = 0; c < C; ++c)
                                              out(static_cast<Eigen::Index>(r), c) = row[static_cast<std::size_t>(c)];
                                          });
    }
    if (e) return std::unexpected(std::move(*e));
    return out;
  }
  static WriteResult write(const M& value, const FieldOpts& opts = kNoOpts) {
    if constexpr (kVector) {
      auto make = [&] {
        return detail::write_tuple<S>(R * C, [&](std::size_t i) -> S { return value(static_cast<Eigen::Index>(i)); });
      };
      if constexpr (std::is_same_v<S, double> && R * C <= 4) {
        if (opts.share_equal) {
          detail::SharedKey key;
          key.words[0] = 0x100 + static_cast<std::uint64_t>(R * C);  // a tuple of R·C floats
          for (int i = 0; i < R * C; ++i) {
            key.words[static_cast<std::size_t>(i) + 1] = std::bit_cast<std::uint64_t>(value(i));
          }
          return detail::write_shared(true, key, make);
        }
      }
      return make();
    } else {
      return detail::write_tuple<Row>(R, [&](std::size_t r) -> Row {
        Row row{};
        for (int c = 0; c < C; ++c) row[static_cast<std::size_t>(c)] = value(static_cast<Eigen::Index>(r), c);
        return row;
      });
    }
  }
  static std::string expecting() { return detail::array_expecting(kVector ? R * C : R, LengthText::Sequence); }
};

// A zero-size marker member (a unit struct such as a pinhole projection): written as
// None, read only from None ("expected None"). Use it per field:
//   .field_as<UnitCodec<Pinhole>>("proj", &Camera::proj)
template <class T>
struct UnitCodec {
  static ReadResult<T> read(PyObject* obj, const FieldOpts& = kNoOpts) {
    if (obj != Py_None) return std::unexpected(ConvError{"expected None"});
    return T{};
  }
  static ReadResult<T> read_neutral(const Neutral& v, const FieldOpts& = kNoOpts) {
    if (v.kind != Neutral::Kind::Unit) return std::unexpected(invalid_type(v, expecting()));
    return T{};
  }
  static WriteResult write(const T&, const FieldOpts& = kNoOpts) { return Ref::borrow(Py_None); }
  static std::string expecting() { return "unit"; }
};

// ---------------------------------------------------------------------------------
// Codecs of described types

namespace detail {
template <class T, class Table>
struct DescribedCodec;

template <class T>
struct DescribedCodec<T, Record<T>> {
  static ReadResult<T> read(PyObject* obj, const FieldOpts& = kNoOpts) { return Describe<T>::get().read(obj); }
  static ReadResult<T> read_neutral(const Neutral& v, const FieldOpts& = kNoOpts) {
    return Describe<T>::get().read_neutral(v);
  }
  static WriteResult write(const T& value, const FieldOpts& = kNoOpts) { return Describe<T>::get().write(value); }
  static std::string expecting() { return "struct " + Describe<T>::get().name(); }
};

template <class T, class Base>
struct DescribedCodec<T, EnumBuilder<T, Base>> {
  static ReadResult<T> read(PyObject* obj, const FieldOpts& = kNoOpts) { return Describe<T>::get().read(obj); }
  static ReadResult<T> read_neutral(const Neutral& v, const FieldOpts& = kNoOpts) {
    return Describe<T>::get().read_neutral(v);
  }
  static WriteResult write(const T& value, const FieldOpts& = kNoOpts) { return Describe<T>::get().write(value); }
  static std::string expecting() { return "enum " + Describe<T>::get().name(); }
};
}  // namespace detail

template <class T>
  requires Described<T>
struct Codec<T> : detail::DescribedCodec<T, std::remove_cvref_t<decltype(Describe<T>::get())>> {};

// ---------------------------------------------------------------------------------
// Entry points

template <class T>
ReadResult<T> read_payload(PyObject* obj) {
  return Codec<T>::read(obj);
}

// Holds the cyclic garbage collector off for its lifetime and then puts back the
// state it found (a collector the caller had disabled stays disabled, and nested
// pauses leave it to the outermost). Writing creates objects by the hundred thousand
// and runs no Python code; every collection the allocations would set off meanwhile
// would only scan the result being built, which holds no cycles.
class CollectorPause {
 public:
  CollectorPause();
  ~CollectorPause();
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_ = false;
};

// One write: the collector paused, and the objects that `.share_equal` fields share,
// released (not the objects themselves, which the result holds) when it ends.
class WriteScope {
 public:
  WriteScope();
  ~WriteScope();
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

 private:
  CollectorPause pause_;
  WriteScope* outer_ = nullptr;  // a write begun while another is under way
  struct Shared;
  std::unique_ptr<Shared> shared_;
  friend PyObject* detail::shared_value(const detail::SharedKey&);
  friend void detail::share_value(const detail::SharedKey&, PyObject*);
};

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

// =================================================================================
// Template definitions

namespace detail {
template <class T>
constexpr bool is_optional_v = false;
template <class T>
constexpr bool is_optional_v<std::optional<T>> = true;
}  // namespace detail

template <class R>
template <class C, class M, class B>
Record<R>&& Record<R>::add(std::string name, M B::*member, FieldOpts opts, Presence presence,
                           std::function<void(void*)> fill) && {
  static_assert(std::is_base_of_v<B, R>, "the member must belong to the record");
  FieldEntry f;
  f.name = std::move(name);
  f.presence = presence;
  f.read = [member, opts](PyObject* obj, void* out) -> Status {
    auto v = C::read(obj, opts);
    if (!v) return std::move(v.error());
    static_cast<R*>(out)->*member = std::move(*v);
    return std::nullopt;
  };
  f.read_neutral = [member, opts](const Neutral& v, void* out) -> Status {
    auto x = C::read_neutral(v, opts);
    if (!x) return std::move(x.error());
    static_cast<R*>(out)->*member = std::move(*x);
    return std::nullopt;
  };
  f.write = [member, opts](const void* in) -> WriteResult {
    return C::write(static_cast<const R*>(in)->*member, opts);
  };
  if constexpr (detail::is_optional_v<M>) {
    f.is_absent = [member](const void* in) { return !(static_cast<const R*>(in)->*member).has_value(); };
  } else {
    f.is_absent = [](const void*) { return false; };
  }
  f.fill_missing = std::move(fill);
  f.opts = std::move(opts);
  fields_.push_back(std::move(f));
  return std::move(*this);
}

template <class R>
template <class M, class B>
Record<R>&& Record<R>::field(std::string name, M B::*member, FieldOpts opts) && {
  return std::move(*this).template field_as<Codec<M>>(std::move(name), member, std::move(opts));
}

template <class R>
template <class C, class M, class B>
Record<R>&& Record<R>::field_as(std::string name, M B::*member, FieldOpts opts) && {
  if constexpr (detail::is_optional_v<M>) {
    return std::move(*this).template add<C>(std::move(name), member, std::move(opts), Presence::Optional,
                                            [member](void* out) { (static_cast<R*>(out)->*member).reset(); });
  } else {
    return std::move(*this).template add<C>(std::move(name), member, std::move(opts), Presence::Required,
                                            nullptr);
  }
}

template <class R>
template <class M, class B, class D>
Record<R>&& Record<R>::defaulted(std::string name, M B::*member, D value, FieldOpts opts) && {
  M def = M(std::move(value));
  return std::move(*this).template add<Codec<M>>(std::move(name), member, std::move(opts), Presence::Defaulted,
                                                 [member, def](void* out) { static_cast<R*>(out)->*member = def; });
}

template <class R>
ReadResult<R> Record<R>::finish(R&& value) const {
  for (const Check& check : checks_) {
    if (auto message = check(value)) return std::unexpected(ConvError{std::move(*message)});
  }
  return std::move(value);
}

template <class R>
ReadResult<R> Record<R>::read(PyObject* obj) const {
  R out{};
  if (auto e = read_into(obj, &out)) return std::unexpected(std::move(*e));
  return finish(std::move(out));
}

template <class R>
ReadResult<R> Record<R>::read_neutral(const Neutral& v) const {
  return read_neutral(v, "struct " + name_);
}

template <class R>
ReadResult<R> Record<R>::read_neutral(const Neutral& v, std::string_view what) const {
  R out{};
  if (auto e = read_neutral_into(v, &out, what)) return std::unexpected(std::move(*e));
  return finish(std::move(out));
}

namespace detail {

template <class E, class Base>
EnumBuilder<E, Base>&& EnumBuilder<E, Base>::unit(std::string name, E value) && {
  VariantEntry v;
  v.name = std::move(name);
  v.kind = VariantKind::Unit;
  v.make_unit = [value](void* out) { *static_cast<E*>(out) = value; };
  v.holds = [value](const void* in) { return *static_cast<const E*>(in) == value; };
  v.write_fields = [](PyObject*, const void*) -> Status { return std::nullopt; };
  this->variants_.push_back(std::move(v));
  return std::move(*this);
}

template <class E, class Base>
template <class Alt>
EnumBuilder<E, Base>&& EnumBuilder<E, Base>::unit(std::string name) && {
  VariantEntry v;
  v.name = std::move(name);
  v.kind = VariantKind::Unit;
  v.make_unit = [](void* out) { *static_cast<E*>(out) = E(Alt{}); };
  v.holds = [](const void* in) { return std::holds_alternative<Alt>(*static_cast<const E*>(in)); };
  v.write_fields = [](PyObject*, const void*) -> Status { return std::nullopt; };
  this->variants_.push_back(std::move(v));
  return std::move(*this);
}

template <class E, class Base>
template <class Alt>
EnumBuilder<E, Base>&& EnumBuilder<E, Base>::record(std::string name) && {
  VariantEntry v;
  v.kind = VariantKind::Struct;
  const std::string what = "struct variant " + this->name_ + "::" + name;
  v.name = std::move(name);
  v.read = [](PyObject* obj, void* out) -> Status {
    auto x = Describe<Alt>::get().read(obj);
    if (!x) return std::move(x.error());
    *static_cast<E*>(out) = E(std::move(*x));
    return std::nullopt;
  };
  v.read_neutral = [what](const Neutral& n, void* out) -> Status {
    auto x = Describe<Alt>::get().read_neutral(n, what);
    if (!x) return std::move(x.error());
    *static_cast<E*>(out) = E(std::move(*x));
    return std::nullopt;
  };
  v.holds = [](const void* in) { return std::holds_alternative<Alt>(*static_cast<const E*>(in)); };
  v.write = [](const void* in) -> WriteResult {
    return Describe<Alt>::get().write(std::get<Alt>(*static_cast<const E*>(in)));
  };
  v.write_fields = [](PyObject* dict, const void* in) -> Status {
    return Describe<Alt>::get().write_fields(dict, &std::get<Alt>(*static_cast<const E*>(in)));
  };
  this->variants_.push_back(std::move(v));
  return std::move(*this);
}

template <class E, class Base>
template <class Alt>
EnumBuilder<E, Base>&& EnumBuilder<E, Base>::newtype(std::string name) && {
  VariantEntry v;
  v.name = std::move(name);
  v.kind = VariantKind::Newtype;
  v.read = [](PyObject* obj, void* out) -> Status {
    auto x = Codec<Alt>::read(obj);
    if (!x) return std::move(x.error());
    *static_cast<E*>(out) = E(std::move(*x));
    return std::nullopt;
  };
  v.read_neutral = [](const Neutral& n, void* out) -> Status {
    auto x = Codec<Alt>::read_neutral(n);
    if (!x) return std::move(x.error());
    *static_cast<E*>(out) = E(std::move(*x));
    return std::nullopt;
  };
  v.holds = [](const void* in) { return std::holds_alternative<Alt>(*static_cast<const E*>(in)); };
  v.write = [](const void* in) -> WriteResult { return Codec<Alt>::write(std::get<Alt>(*static_cast<const E*>(in))); };
  this->variants_.push_back(std::move(v));
  return std::move(*this);
}

}  // namespace detail

}  // namespace lumetra_python
