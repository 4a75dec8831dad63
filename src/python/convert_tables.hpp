// Field-table machinery: the record tables (`Record<R>`: a field per member, by member
// pointer, with its presence and options, walked by generic code) and the enumeration
// tables (`Enum<E>` externally tagged, `TaggedEnum<E>` tagged by a key), and the codec
// of every type that has a table. The definitions of the table builders' templates
// follow the declarations.
#pragma once

#ifndef LUMETRA_PYTHON_CONVERT_PARTS
#error "include python/convert.hpp, the converter's umbrella header"
#endif

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "python/convert_base.hpp"
#include "python/convert_read.hpp"
#include "python/pyref.hpp"

namespace lumetra_python {

// ---------------------------------------------------------------------------------
// Record tables

enum class UnknownKeys { Ignore, Reject };
// The builder call picks the value: `field` and `field_as` give Optional to a `std::optional`
// member and Required to others, while `defaulted` gives Defaulted whatever the member's type.
enum class Presence { Required, Optional, Defaulted };

// One field of a record, with its kind's functions erased over the record type.
struct FieldEntry {
  std::string name;
  FieldOpts opts;
  Presence presence = Presence::Required;
  // The `void*` in these functions is the whole record, not the member: the closures made in
  // `Record::add` cast it back to `R*` and then apply the member pointer. A pointer to an object
  // of another type is undefined behaviour.
  std::function<Status(PyObject*, void*)> read;
  std::function<Status(const Neutral&, void*)> read_neutral;
  std::function<WriteResult(const void*)> write;
  // True just for an empty `std::optional`; a defaulted number that equals its default still
  // counts as present.
  std::function<bool(const void*)> is_absent;  // for omit_when_absent
  // Empty for a Required field, and calling an empty `std::function` throws, so look at `presence`
  // first.
  std::function<void(void*)> fill_missing;     // Optional: reset; Defaulted: default
  // Mutable because the table's methods are const. Copying an entry copies the pointer without
  // taking another reference.
  mutable PyObject* key_object = nullptr;      // interned key, kept for the process
};

// The half of a record table that does not depend on the record type. It handles records as
// `void*`, so the compiler cannot check that the pointer fits the table; `Record<R>` is the typed
// front that passes the address of a real `R`.
class RecordTable {
 public:
  explicit RecordTable(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  const std::vector<FieldEntry>& fields() const { return fields_; }

  // An empty status means success. The checks belong to `Record<R>` and run in its `finish`, so a
  // direct call here fills the fields without running them.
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
  // Kept in the order of the builder calls. That order is part of the format: a neutral sequence
  // is matched to the fields by position, so swapping two `field` calls changes what such a
  // payload means.
  std::vector<FieldEntry> fields_;
};

// The builder methods work on an rvalue and return a reference to the same object, so a chain that
// starts from a temporary must be moved into a real object in the same expression; a reference
// kept to its result would dangle.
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
  // Checks run in the order they were added, once the fields have been read. They receive a
  // mutable `R&`, so a change made by one is seen by the next and ends up in the result.
  Record&& check(Check fn) && {
    checks_.push_back({std::nullopt, std::move(fn)});
    return std::move(*this);
  }
  // A check of one field's value, run like `check`; its message is reported with that
  // field's place in the payload (see `located`).
  Record&& check_field(std::string field, Check fn) && {
    // The name is stored as given and not looked up in `fields_`, so a misspelt one compiles and
    // puts the wrong key in the error's place.
    checks_.push_back({std::move(field), std::move(fn)});
    return std::move(*this);
  }

  ReadResult<R> read(PyObject* obj) const;
  ReadResult<R> read_neutral(const Neutral& v) const;
  ReadResult<R> read_neutral(const Neutral& v, std::string_view what) const;
  // The qualification matters: this overload hides the base's `write`, which takes the record's
  // address. Checks are not run on writing.
  WriteResult write(const R& value) const { return RecordTable::write(&value); }

 private:
  template <class C, class M, class B>
  Record&& add(std::string name, M B::*member, FieldOpts opts, Presence presence,
               std::function<void(void*)> fill) &&;
  ReadResult<R> finish(R&& value) const;

  struct FieldCheck {
    std::optional<std::string> field;  // the field the message is about, if one
    Check fn;
  };
  std::vector<FieldCheck> checks_;
};

// ---------------------------------------------------------------------------------
// Enumeration tables

enum class VariantKind { Unit, Struct, Newtype };

// Which functions are set depends on the builder call. Units get `make_unit`, `holds` and
// `write_fields`; records get both readers, `holds`, `write` and `write_fields`; newtypes get both
// readers, `holds` and `write`. Calling one that was left empty throws, so go by `kind` first.
struct VariantEntry {
  std::string name;
  VariantKind kind = VariantKind::Unit;
  // Content readers (not used for unit variants of external enums).
  std::function<Status(PyObject*, void*)> read;
  std::function<Status(const Neutral&, void*)> read_neutral;
  std::function<void(void*)> make_unit;
  // Tells whether the value is this variant, by `==` for plain values and by the active
  // alternative for a `std::variant`. It must be true before `write` or `write_fields` is called
  // on a record variant.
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

// These methods hide the base's and are not virtual, so the static type decides the format: a call
// through an `EnumTable&` would use the externally tagged form.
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
// `Base` chooses the wire format at compile time, so the same builder calls describe an externally
// tagged or a tagged enum. `Base::` in the read and write methods reaches the matching
// implementation directly.
template <class E, class Base>
struct EnumBuilder : Base {
  using Base::Base;

  // A unit variant of an enum class (or any ==-comparable value).
  EnumBuilder&& unit(std::string name, E value) &&;
  // Unit variants from a list of {value, name} rows, in the list's order.
  template <class Rows>
  EnumBuilder&& units(const Rows& rows) && {
    // `std::move` is just a cast here: `unit` appends to this same object, so the table is intact
    // for the next row.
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
    // `E` must be default-constructible. The initial value is a placeholder that the chosen
    // variant overwrites, and on an error it is dropped with the rest.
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
// Codecs of described types

namespace detail {
// Left undefined, so a `Describe<T>::get()` that returns something other than a table for that
// same `T` fails to compile.
template <class T, class Table>
struct DescribedCodec;

template <class T>
struct DescribedCodec<T, Record<T>> {
  // The field options are accepted to fit the codec interface but not used: a described type is
  // read and written the same way in whichever field it stands.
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

// `get()` may return a const reference; without stripping it the type would match neither
// `DescribedCodec` specialization.
template <class T>
  requires Described<T>
struct Codec<T> : detail::DescribedCodec<T, std::remove_cvref_t<decltype(Describe<T>::get())>> {};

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
  // The cast to `R*` in the closures below is followed by a member pointer of `B`, which is valid
  // just when `B` is `R` or its base.
  static_assert(std::is_base_of_v<B, R>, "the member must belong to the record");
  FieldEntry f;
  f.name = std::move(name);
  f.presence = presence;
  f.read = [member, opts](PyObject* obj, void* out) -> Status {
    auto v = C::read(obj, opts);
    if (!v) return std::move(v.error());
    // Assigned after the error test, so a failed read leaves the member as it was.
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
  // Decided by the member's type and not by the codec, so an optional member with a codec of its
  // own can still be absent.
  if constexpr (detail::is_optional_v<M>) {
    f.is_absent = [member](const void* in) { return !(static_cast<const R*>(in)->*member).has_value(); };
  } else {
    f.is_absent = [](const void*) { return false; };
  }
  f.fill_missing = std::move(fill);
  // Moved last because the three closures above copy `opts`; moving it earlier would leave them
  // with emptied options.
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
  // An optional member that is missing is reset, not left alone, so a value it held before the
  // read does not survive.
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
  // Converted once, when the table is built, and then copied into each record that lacks the
  // field. With a `double` member and the value 5, the stored default is 5.0.
  M def = M(std::move(value));
  return std::move(*this).template add<Codec<M>>(std::move(name), member, std::move(opts), Presence::Defaulted,
                                                 [member, def](void* out) { static_cast<R*>(out)->*member = def; });
}

// Stops at the first check that returns a message. A plain check's message becomes the error as it
// is; a field check's also gets the field's key, so a check on `width` reports its place as
// `width`.
template <class R>
ReadResult<R> Record<R>::finish(R&& value) const {
  for (const FieldCheck& check : checks_) {
    auto message = check.fn(value);
    if (!message) continue;
    if (!check.field) return std::unexpected(ConvError{std::move(*message)});
    return std::unexpected(at_key(located(std::move(*message)), *check.field));
  }
  return std::move(value);
}

template <class R>
ReadResult<R> Record<R>::read(PyObject* obj) const {
  // Value-initialised, so a member that has no entry in the table keeps its initializer or zero
  // instead of an indeterminate value.
  R out{};
  if (auto e = read_into(obj, &out)) return std::unexpected(std::move(*e));
  return finish(std::move(out));
}

template <class R>
ReadResult<R> Record<R>::read_neutral(const Neutral& v) const {
  // The joined string is a temporary that lives until the call returns, long enough for the
  // `string_view` parameter.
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
  // `value` is captured by copy, so the table does not depend on the caller's object.
  v.make_unit = [value](void* out) { *static_cast<E*>(out) = value; };
  v.holds = [value](const void* in) { return *static_cast<const E*>(in) == value; };
  // Success with nothing added: for a unit variant the tag is the whole content.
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
  // `Alt` carries no data worth reading, so a default-constructed one stands for the variant.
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
  // Built before `name` is moved from on the next line. An enum `Shape` with a variant `Circle`
  // gives "struct variant Shape::Circle", which replaces the usual "struct Circle" wording in
  // neutral reads.
  const std::string what = "struct variant " + this->name_ + "::" + name;
  v.name = std::move(name);
  v.read = [](PyObject* obj, void* out) -> Status {
    // The alternative's table is fetched when the closure runs, not while this table is being
    // built. Its `read` also runs the alternative's own checks.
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
    // `std::get` throws when another alternative is active, so `holds` must have answered true.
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
    // Goes through `Codec` and not `Describe`, so the alternative may be any type with a codec; no
    // field options are passed, so its defaults apply.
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
