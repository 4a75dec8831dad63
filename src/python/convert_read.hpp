// The readers' walk over Python values: the neutral form (a value taken in as a tree
// of plain values), mapping access for records (dicts, Mapping and dataclass
// instances), and sequence access with the fixed-length reads of arrays and matrices.
// A length the payload reports bounds a loop but never sizes an allocation.
#pragma once

#ifndef LUMETRA_PYTHON_CONVERT_PARTS
#error "include python/convert.hpp, the converter's umbrella header"
#endif

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/convert_base.hpp"
#include "python/pyref.hpp"

namespace lumetra_python {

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

}  // namespace detail

}  // namespace lumetra_python
