/*
 * Converts Python payloads into C++ values and C++ values back into Python objects, driven by
 * tables of fields and variants. Reading takes one of two routes: straight from the Python object,
 * or through a Neutral tree that to_neutral builds first and the read_neutral functions then
 * interpret. Failures travel back as ConvError values, which gain path steps on their way out,
 * until raise_payload_error sets the Python exception. Writers return new references, and a
 * thread-local WriteScope lets equal values of one write share an object. The code calls the
 * interpreter throughout, so the calling thread must hold the GIL.
 */
#include "python/convert.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fault.hpp"
#include "core/numfmt.hpp"
#include "python/abc.hpp"
#include "python/errors.hpp"
#include "python/validation.hpp"

namespace lumetra_python {

// ---------------------------------------------------------------------------------
// Messages

ConvError host_error() {
  // Callers come here after a failed C API call and expect its exception to be pending. If none
  // is, the result is still an error, so a failure can't pass for success.
  if (!PyErr_Occurred()) return ConvError{"SystemError: error return without exception set"};
  if (!PyErr_ExceptionMatches(PyExc_Exception)) {
    // A Ctrl-C or an exit request inside the payload's own code ends the call as it is.
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    // PyErr_Fetch clears the pending exception and hands over three references. The value goes
    // into the ConvError, the other two are dropped below. Normalizing first makes the value a
    // real exception instance, and attaching the traceback to it keeps the traceback once `tb` is
    // released.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    ConvError e;
    e.raised = Ref::steal(value);
    e.message = "the payload's code raised " + std::string(value != nullptr ? Py_TYPE(value)->tp_name : "?");
    return e;
  }
  return ConvError{fetch_error_text()};
}

// The flag lets raise_payload_error choose raise_non_finite over a plain TypeError, which it does
// once the error also has a path.
ConvError non_finite(double x) {
  ConvError e{non_finite_text(x)};
  e.non_finite = true;
  return e;
}

ConvError located(std::string message) {
  ConvError e{std::move(message)};
  e.located = true;
  return e;
}

// Prefers `__qualname__` and falls back to tp_name when the lookup fails or gives something other
// than a str. The lookup's own exception is cleared, because the caller is busy building a message
// for another error.
std::string type_qualname(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  Ref qn = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__qualname__"));
  if (!qn || !PyUnicode_Check(qn.get())) {
    PyErr_Clear();
    return type->tp_name;
  }
  return str_text(qn.get(), type->tp_name);
}

// None is named by its value, other objects by their type: None gives "'None' is not an instance
// of 'Mapping'", while 5 gives "'int' object is not an instance of 'Mapping'".
ConvError wrong_container(PyObject* obj, std::string_view expected) {
  if (obj == Py_None) return ConvError{fmt::format("unexpected type: 'None' is not an instance of '{}'", expected)};
  return ConvError{
      fmt::format("unexpected type: '{}' object is not an instance of '{}'", type_qualname(obj), expected)};
}

// Three names a, b and c give "one of `a`, `b`, `c`". Callers handle the empty list themselves,
// since it would leave a bare "one of ".
std::string expected_names(const std::vector<std::string>& names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// Sets the Python exception for a finished ConvError. A kept exception object wins over the text,
// then an error with a path, then the bare message.
void raise_payload_error(std::string_view name, const ConvError& error) {
  if (error.raised) {
    PyObject* value = error.raised.get();
    // PyErr_Restore takes over the references it is given, so type and value get new ones here and
    // the ConvError keeps its own. PyException_GetTraceback already returns a new reference, or
    // null when there is no traceback.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), Py_NewRef(value),
                  PyException_GetTraceback(value));
    return;
  }
  if (error.has_path()) {
    std::string path(name);
    // Steps are stored innermost first, because each level adds its own while the error travels
    // outwards. Walking backwards prints them from the root: the steps [3], "rows" under the name
    // "model" become "model.rows[3]".
    for (auto step = error.path.rbegin(); step != error.path.rend(); ++step) {
      path += step->is_key ? fmt::format(".{}", step->key) : fmt::format("[{}]", step->index);
    }
    if (error.non_finite) {
      raise_non_finite(path, error.message);
    } else {
      raise_type_error(fmt::format("invalid {} payload: {}: {}", name, path, error.message));
    }
    return;
  }
  // A message can quote payload bytes (a variant named by a byte string); bytes that
  // are no UTF-8 are shown as replacement characters rather than failing the raise.
  raise_type_error(fmt::format("invalid {} payload: {}", name, error.message));
}

namespace {


// Used when a list turns out shorter than the length noted when reading began. The text is that of
// the interpreter's own IndexError.
ConvError index_error() { return ConvError{"IndexError: list index out of range"}; }



// A float in a description: the shortest round-trip text with a decimal point.
std::string float_text(double x) {
  std::string s = lumetra_core::numfmt::shortest(x);
  if (std::isfinite(x) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

// A neutral map key as a path step shows it: the text of a name, a position in decimal.
std::string key_text(const Neutral& key) {
  if (key.kind == Neutral::Kind::UInt) return std::to_string(key.u);
  if (key.kind == Neutral::Kind::Int) return std::to_string(key.i);
  return key.s;
}

// Copies the text out, with its size, so embedded zero bytes survive. A str with lone surrogates
// has no UTF-8 form and comes back as the interpreter's error.
ReadResult<std::string> utf8_text(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) return std::unexpected(host_error());
  return std::string(data, static_cast<std::size_t>(size));
}

// Returns a borrowed pointer, or null with an exception set. A failed attempt leaves the cache
// null, so the next call tries again.
PyObject* interned(PyObject*& cache, const std::string& text) {
  if (cache == nullptr) cache = PyUnicode_InternFromString(text.c_str());  // kept for the process
  return cache;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Mapping and sequence access

bool is_mapping(PyObject* obj) { return PyDict_Check(obj) || instance_of(obj, mapping_type()); }

// Exact or derived lists and tuples are settled by a cheap flag test; the abstract class check is
// only for other types.
bool is_sequence(PyObject* obj) {
  return PyList_Check(obj) || PyTuple_Check(obj) || instance_of(obj, sequence_type());
}

// Has three outcomes: an error, an empty optional for an object that is no str, or a view of the
// text. The view points into the str object, so the caller must keep that object alive while using
// it.
ReadResult<std::optional<std::string_view>> str_key(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return std::optional<std::string_view>{};
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) return std::unexpected(host_error());
  return std::optional<std::string_view>(std::string_view(data, static_cast<std::size_t>(size)));
}

// The strict form of try_open: an object that is neither a dataclass instance nor a mapping
// becomes an error here, where try_open reports it as an empty optional.
ReadResult<Entries> Entries::open(PyObject* obj) {
  auto e = try_open(obj);
  if (!e) return std::unexpected(std::move(e.error()));
  if (!*e) return std::unexpected(wrong_container(obj, "Mapping"));
  return std::move(**e);
}

// Gives a uniform indexed view of two kinds of object. For a dataclass the keys are its field
// names and the values stay in the instance's `__dict__`, looked up by name later. For a mapping
// both keys and values are copied into lists up front.
ReadResult<std::optional<Entries>> Entries::try_open(PyObject* obj) {
  auto make = [](Ref keys, Ref values, bool dataclass, Py_ssize_t len) {
    Entries e;
    e.keys_ = std::move(keys);
    e.values_ = std::move(values);
    e.dataclass_ = dataclass;
    e.len_ = len;
    return std::optional<Entries>(std::move(e));
  };
  // A plain dict can't carry dataclass fields, so the common case skips the attribute lookup. A
  // dict subclass still gets it, and is read by its fields if it is a dataclass.
  if (!PyDict_CheckExact(obj)) {
    Ref fields = Ref::steal(PyObject_GetAttrString(obj, "__dataclass_fields__"));
    if (!fields) {
      PyErr_Clear();  // a failing lookup counts as no dataclass
    } else {
      if (!PyDict_Check(fields.get())) return std::unexpected(wrong_container(fields.get(), "dict"));
      Ref dict = Ref::steal(PyObject_GetAttrString(obj, "__dict__"));
      if (!dict) return std::unexpected(host_error());
      // A dataclass type passed in place of an instance has the fields attribute too, but its
      // `__dict__` is a mappingproxy, so it is refused here.
      if (!PyDict_Check(dict.get())) return std::unexpected(wrong_container(dict.get(), "dict"));
      Ref names = Ref::steal(PyDict_Keys(fields.get()));
      if (!names) return std::unexpected(host_error());
      const Py_ssize_t n = PyList_GET_SIZE(names.get());
      return make(std::move(names), std::move(dict), true, n);
    }
  }
  if (!is_mapping(obj)) return std::optional<Entries>{};
  Ref keys = Ref::steal(PyMapping_Keys(obj));
  if (!keys) return std::unexpected(host_error());
  Ref values = Ref::steal(PyMapping_Values(obj));
  if (!values) return std::unexpected(host_error());
  // The length comes from its own call, and a mapping written in Python may report one that
  // disagrees with its keys or values. That is why key() and value() check the index against the
  // lists.
  const Py_ssize_t n = PyObject_Length(obj);
  if (n < 0) return std::unexpected(host_error());
  return make(std::move(keys), std::move(values), false, n);
}

ReadResult<Ref> Entries::key(Py_ssize_t i) const {
  if (i >= PyList_GET_SIZE(keys_.get())) return std::unexpected(index_error());
  return Ref::borrow(PyList_GET_ITEM(keys_.get(), i));
}

ReadResult<Ref> Entries::value(Py_ssize_t i) const {
  if (dataclass_) {
    PyObject* name = PyList_GET_ITEM(keys_.get(), i);
    // The lookup gives a borrowed reference, and null both for a missing name and for a failed
    // lookup. Only a missing name leaves no exception pending, so the KeyError is set for that
    // case alone. A field deleted from the instance ends up here.
    PyObject* v = PyDict_GetItemWithError(values_.get(), name);
    if (v == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name);
      return std::unexpected(host_error());
    }
    return Ref::borrow(v);
  }
  if (i >= PyList_GET_SIZE(values_.get())) return std::unexpected(index_error());
  return Ref::borrow(PyList_GET_ITEM(values_.get(), i));
}

namespace detail {

// Picks the way items are fetched and fixes the length once; readers loop up to that length, so
// items appended later are not seen. Holding a reference to the object keeps it alive while item()
// runs Python code.
ReadResult<SeqReader> SeqReader::open(PyObject* obj, bool accept_sets) {
  SeqReader r;
  r.obj_ = Ref::borrow(obj);
  // Only exact lists and tuples are read through the direct macros. A subclass may define its own
  // `__getitem__` or `__len__`, so it goes through the sequence protocol instead.
  if (PyList_CheckExact(obj)) {
    r.mode_ = Mode::List;
    r.len_ = PyList_GET_SIZE(obj);
    return r;
  }
  if (PyTuple_CheckExact(obj)) {
    r.mode_ = Mode::Tuple;
    r.len_ = PyTuple_GET_SIZE(obj);
    return r;
  }
  if (is_sequence(obj)) {
    r.mode_ = Mode::Protocol;
    r.len_ = PyObject_Length(obj);
    if (r.len_ < 0) return std::unexpected(host_error());
    return r;
  }
  // A set has no order of its own: only lists whose order carries no meaning (index
  // lists) take one.
  if (accept_sets && PyAnySet_Check(obj)) {
    r.mode_ = Mode::Set;
    r.len_ = PySet_GET_SIZE(obj);
    r.iter_ = Ref::steal(PyObject_GetIter(obj));
    if (!r.iter_) return std::unexpected(host_error());
    return r;
  }
  return std::unexpected(wrong_container(obj, "Sequence"));
}

// Returns an owned reference in each mode, so an item survives even if reading it changes the
// container. In Set mode the index is ignored and each call moves the iterator on, so callers must
// ask for the items once each and in order.
ReadResult<Ref> SeqReader::item(Py_ssize_t i) {
  switch (mode_) {
    case Mode::List:
      // Reading an item may run Python code that shrinks the list.
      if (i >= PyList_GET_SIZE(obj_.get())) return std::unexpected(index_error());
      return Ref::borrow(PyList_GET_ITEM(obj_.get(), i));
    case Mode::Tuple:
      return Ref::borrow(PyTuple_GET_ITEM(obj_.get(), i));
    case Mode::Protocol: {
      Ref item = Ref::steal(PySequence_GetItem(obj_.get(), i));
      if (!item) return std::unexpected(host_error());
      return item;
    }
    case Mode::Set: {
      // PyIter_Next returns null at the end as well as on failure. An end without an exception
      // means fewer items than the length taken in open(), so it is turned into an error rather
      // than a shorter list.
      Ref item = Ref::steal(PyIter_Next(iter_.get()));
      if (!item) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Set changed size during iteration");
        return std::unexpected(host_error());
      }
      return item;
    }
  }
  return std::unexpected(index_error());
}

// With the matrix text the number shown is the smaller of the two: wanting 3, both 3 and 5 are
// reported as length 3 when 5 are given, and 2 when 2 are given. The other text names both
// numbers: "expected sequence of length 3, got 5".
ConvError fixed_length_error(std::size_t want, std::size_t got, LengthText text) {
  if (text == LengthText::MatrixArray) return invalid_length(got < want ? got : want, "a matrix array");
  return ConvError{fmt::format("expected sequence of length {}, got {}", want, got)};
}

ConvError neutral_length_short(std::size_t got, std::size_t want, LengthText text) {
  return invalid_length(got, array_expecting(want, text));
}

// Wanting 3 and getting 5 gives "invalid length 5, expected 3 elements in sequence", but the
// matrix text reports 3, the point at which the surplus begins.
ConvError neutral_length_long(std::size_t got, std::size_t want, LengthText text) {
  if (text == LengthText::MatrixArray) return invalid_length(want, "a matrix array");
  return invalid_length(got, in_sequence(want));
}

// The slots start out null. The caller must fill each of the n before the list reaches code that
// reads its items.
ReadResult<Ref> new_list(Py_ssize_t n) {
  Ref list = Ref::steal(PyList_New(n));
  if (!list) return std::unexpected(host_error());
  return list;
}

ReadResult<Ref> new_tuple(Py_ssize_t n) {
  Ref tuple = Ref::steal(PyTuple_New(n));
  if (!tuple) return std::unexpected(host_error());
  return tuple;
}

// Takes a finished tuple off the garbage collector's list when none of its items is tracked, since
// it can't then be part of a cycle. Nested tuples must be handled first: an inner one still
// tracked keeps the outer one tracked. All slots must be filled, because each item is inspected.
void untrack_if_atomic(PyObject* tuple) {
  if (!PyObject_GC_IsTracked(tuple)) return;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
    PyObject* item = PyTuple_GET_ITEM(tuple, i);
    if (PyObject_IS_GC(item) && PyObject_GC_IsTracked(item)) return;
  }
  PyObject_GC_UnTrack(tuple);
}

}  // namespace detail

// The objects already written within one scope, found by key.
struct WriteScope::Shared {
  struct Hash {
    std::size_t operator()(const detail::SharedKey& k) const {
      std::uint64_t h = 0x9e3779b97f4a7c15ull;
      // The hash only picks a bucket and equality of the keys decides a match, so a collision
      // costs time but can't return the wrong object. The final shift folds high bits into the low
      // ones.
      for (std::uint64_t w : k.words) h = (h ^ w) * 0x100000001b3ull;
      return static_cast<std::size_t>(h ^ (h >> 29));
    }
  };
  // Owns a reference to each object, and nothing is erased while the scope lasts, so a pointer
  // from shared_value stays valid until the scope ends.
  std::unordered_map<detail::SharedKey, Ref, Hash> objects;
};

namespace {
// The innermost open scope of this thread, or null when no scope is open. Scopes form a stack
// linked through outer_.
thread_local WriteScope* current_write = nullptr;
}  // namespace

// Scopes must end in reverse order on the thread that opened them, since the destructor simply
// puts the remembered outer scope back. An inner scope starts with no shared objects and doesn't
// search the outer one.
WriteScope::WriteScope() : outer_(current_write) { current_write = this; }

WriteScope::~WriteScope() { current_write = outer_; }

namespace detail {

// Returns a borrowed pointer. Null means that nothing is shared under this key, and no exception
// is set.
PyObject* shared_value(const SharedKey& key) {
  if (current_write == nullptr || !current_write->shared_) return nullptr;
  const auto& objects = current_write->shared_->objects;
  const auto it = objects.find(key);
  return it == objects.end() ? nullptr : it->second.get();
}

// Does nothing outside a scope, so writers need not know whether one is open. The table is created
// on the first share, and emplace keeps the first object if the key is already there.
void share_value(const SharedKey& key, PyObject* obj) {
  if (current_write == nullptr) return;
  if (!current_write->shared_) current_write->shared_ = std::make_unique<WriteScope::Shared>();
  current_write->shared_->objects.emplace(key, Ref::borrow(obj));
}

}  // namespace detail

CollectorPause::CollectorPause() {
#if PY_VERSION_HEX >= 0x030A0000
  // PyGC_Disable returns the previous state. Remembering it makes pauses nest: an inner pause
  // finds the collector off and leaves it off, and only the pause that switched it off switches it
  // on again.
  was_enabled_ = PyGC_Disable() == 1;
#else
  // Before 3.10 there is no C call for it: the write runs with the collector as it
  // is, and its untracked tuples still cost the collector nothing.
#endif
}

CollectorPause::~CollectorPause() {
#if PY_VERSION_HEX >= 0x030A0000
  if (was_enabled_) PyGC_Enable();
#endif
}

// ---------------------------------------------------------------------------------
// Scalar codecs

namespace {
// Wraps the result of a C API call that returns a new reference: it takes over that reference, or
// turns null and the pending exception into an error.
WriteResult made(PyObject* obj) {
  if (obj == nullptr) return std::unexpected(host_error());
  return Ref::steal(obj);
}
}  // namespace

// Accepts any object by its truth value, so 0 and an empty list read as false and the text "false"
// reads as true. A negative result means that the object's own truth test raised. The neutral form
// below takes real booleans only.
ReadResult<bool> Codec<bool>::read(PyObject* obj, const FieldOpts&) {
  const int r = PyObject_IsTrue(obj);
  if (r < 0) return std::unexpected(host_error());
  return r == 1;
}

ReadResult<bool> Codec<bool>::read_neutral(const Neutral& v, const FieldOpts&) {
  if (v.kind != Neutral::Kind::Bool) return std::unexpected(invalid_type(v, expecting()));
  return v.b;
}

WriteResult Codec<bool>::write(bool value, const FieldOpts&) { return made(PyBool_FromLong(value ? 1 : 0)); }

ReadResult<std::uint64_t> Codec<std::uint64_t>::read(PyObject* obj, const FieldOpts&) {
  Ref index;
  if (!PyLong_Check(obj)) {
    // Objects that are not ints get in through `__index__`, which floats lack, so 2.0 is refused
    // and not truncated. `index` keeps the converted int alive while `obj` points to it.
    index = Ref::steal(PyNumber_Index(obj));
    if (!index) return std::unexpected(host_error());
    obj = index.get();
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  // The failure mark equals the largest valid value, 18446744073709551615, so only a pending
  // exception tells them apart. Negative ints and ints above that value fail with the
  // interpreter's OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::unexpected(host_error());
  return static_cast<std::uint64_t>(v);
}

ReadResult<std::uint64_t> Codec<std::uint64_t>::read_neutral(const Neutral& v, const FieldOpts&) {
  if (v.kind == Neutral::Kind::UInt) return v.u;
  // to_neutral stores only negative numbers as Int, so the type is right and the value is out of
  // range: the error is an invalid value, not an invalid type.
  if (v.kind == Neutral::Kind::Int) return std::unexpected(invalid_value(v, expecting()));
  return std::unexpected(invalid_type(v, expecting()));
}

WriteResult Codec<std::uint64_t>::write(std::uint64_t value, const FieldOpts& opts) {
  // Ints up to 256 are the interpreter's own shared objects already.
  return detail::write_shared(opts.share_equal && value > 256, detail::SharedKey{{1, value}},
                              [&] { return made(PyLong_FromUnsignedLongLong(value)); });
}

ReadResult<std::uint32_t> Codec<std::uint32_t>::read(PyObject* obj, const FieldOpts&) {
  // Through the host's signed machine-size conversion, then a range check of our own.
  const long v = PyLong_AsLong(obj);
  // A payload of -1 also returns the failure mark, but with no exception pending. It goes on to
  // the range check and gets the OverflowError text there.
  if (v == -1 && PyErr_Occurred()) return std::unexpected(host_error());
  if (v < 0 || v > static_cast<long>(std::numeric_limits<std::uint32_t>::max())) {
    return std::unexpected(ConvError{"OverflowError: out of range integral type conversion attempted"});
  }
  return static_cast<std::uint32_t>(v);
}

ReadResult<std::uint32_t> Codec<std::uint32_t>::read_neutral(const Neutral& v, const FieldOpts&) {
  if (v.kind == Neutral::Kind::UInt && v.u <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v.u);
  }
  // An integer that doesn't fit is a wrong value, anything else a wrong type. So 4294967296, one
  // above the limit, gives "invalid value: integer `4294967296`".
  if (v.kind == Neutral::Kind::UInt || v.kind == Neutral::Kind::Int) {
    return std::unexpected(invalid_value(v, expecting()));
  }
  return std::unexpected(invalid_type(v, expecting()));
}

WriteResult Codec<std::uint32_t>::write(std::uint32_t value, const FieldOpts&) {
  return made(PyLong_FromUnsignedLong(value));
}

// Every number read into a double is finite: numpy scalars, Decimal and objects with
// a float conversion are checked here, where the walk does not look.
ReadResult<double> Codec<double>::read(PyObject* obj, const FieldOpts&) {
  double v = 0.0;
  // Exact floats are read directly. Other objects go through PyFloat_AsDouble, which may run their
  // `__float__` or `__index__`; -1.0 is a failure only if an exception is pending.
  if (PyFloat_CheckExact(obj)) {
    v = PyFloat_AS_DOUBLE(obj);
  } else {
    v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) return std::unexpected(host_error());
  }
  if (!std::isfinite(v)) return std::unexpected(non_finite(v));
  return v;
}

ReadResult<double> Codec<double>::read_neutral(const Neutral& v, const FieldOpts&) {
  switch (v.kind) {
    case Neutral::Kind::Float:
      if (!std::isfinite(v.f)) return std::unexpected(non_finite(v.f));
      return v.f;
    // Integers are accepted for a double field and rounded to the nearest double where they exceed
    // its 53 bits of precision. A Bool is refused below, although the direct read above takes True
    // as 1.0.
    case Neutral::Kind::Int: return static_cast<double>(v.i);
    case Neutral::Kind::UInt: return static_cast<double>(v.u);
    default: return std::unexpected(invalid_type(v, expecting()));
  }
}

WriteResult Codec<double>::write(double value, const FieldOpts&) { return made(PyFloat_FromDouble(value)); }

ReadResult<std::string> Codec<std::string>::read(PyObject* obj, const FieldOpts&) {
  if (!PyUnicode_Check(obj)) return std::unexpected(wrong_container(obj, "str"));
  return utf8_text(obj);
}

ReadResult<std::string> Codec<std::string>::read_neutral(const Neutral& v, const FieldOpts&) {
  // A byte string is taken byte for byte, with no UTF-8 check at this point. The direct read
  // accepts only str.
  if (v.kind == Neutral::Kind::Str || v.kind == Neutral::Kind::Bytes) return v.s;
  return std::unexpected(invalid_type(v, expecting()));
}

WriteResult Codec<std::string>::write(const std::string& value, const FieldOpts&) {
  // The bytes must be valid UTF-8; otherwise the interpreter's decoding error comes back through
  // made().
  return made(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

// ---------------------------------------------------------------------------------
// The neutral form

std::string describe(const Neutral& v) {
  switch (v.kind) {
    case Neutral::Kind::Unit: return "unit value";
    case Neutral::Kind::Bool: return fmt::format("boolean `{}`", v.b ? "true" : "false");
    case Neutral::Kind::Int: return fmt::format("integer `{}`", v.i);
    case Neutral::Kind::UInt: return fmt::format("integer `{}`", v.u);
    case Neutral::Kind::Float: return fmt::format("floating point `{}`", float_text(v.f));
    case Neutral::Kind::Str: return "string " + lumetra_core::error::debug_quote(v.s);
    case Neutral::Kind::Bytes: return "byte array";
    case Neutral::Kind::Seq:
    case Neutral::Kind::Set: return "sequence";
    case Neutral::Kind::Map: return "map";
  }
  return "unit value";
}

ConvError invalid_type(const Neutral& v, std::string_view expected) {
  return ConvError{fmt::format("invalid type: {}, expected {}", describe(v), expected)};
}

ConvError invalid_value(const Neutral& v, std::string_view expected) {
  return ConvError{fmt::format("invalid value: {}, expected {}", describe(v), expected)};
}

ConvError invalid_length(std::size_t len, std::string_view expected) {
  return ConvError{fmt::format("invalid length {}, expected {}", len, expected)};
}

std::string in_sequence(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

// For a set, `v.s` holds the type name that neutral_items put there. A frozenset therefore gives
// the same text as wrong_container would: "'frozenset' object is not an instance of 'Sequence'".
ConvError unordered_set(const Neutral& v) {
  return ConvError{fmt::format("unexpected type: '{}' object is not an instance of 'Sequence'", v.s)};
}

namespace {

// Keeps the C stack bounded on self-containing payloads (a list that holds itself):
// the interpreter's own recursion limit turns them into a RecursionError.
class RecursionGuard {
 public:
  RecursionGuard() : ok_(Py_EnterRecursiveCall(" while reading a payload") == 0) {}
  ~RecursionGuard() {
    // A refused entry is not counted by the interpreter, so leaving is only right after a
    // successful one.
    if (ok_) Py_LeaveRecursiveCall();
  }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Gives each integer one form: negative numbers are Int, zero and above are UInt. Readers rely on
// this when they treat Int as a negative number.
Status neutral_int(PyObject* obj, Neutral& out) {
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (x == -1 && overflow == 0 && PyErr_Occurred()) return host_error();
  if (overflow == 0) {
    if (x < 0) {
      out.kind = Neutral::Kind::Int;
      out.i = x;
    } else {
      out.kind = Neutral::Kind::UInt;
      out.u = static_cast<std::uint64_t>(x);
    }
    return std::nullopt;
  }
  // Numbers from 9223372036854775808 to 18446744073709551615 overflow the signed conversion but
  // still fit the unsigned one. Anything larger fails there with the interpreter's OverflowError.
  if (overflow > 0) {
    const unsigned long long u = PyLong_AsUnsignedLongLong(obj);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return host_error();
    out.kind = Neutral::Kind::UInt;
    out.u = u;
    return std::nullopt;
  }
  PyLong_AsLongLong(obj);  // sets the host's OverflowError
  return host_error();
}

Status neutral_items(PyObject* obj, Neutral& out) {
  // A set type that also counts as a sequence has an order of its own and is read as one. Other
  // sets keep the Set kind, so that readers needing an order can refuse them later.
  const bool set = PyAnySet_Check(obj) && !is_sequence(obj);
  auto seq = detail::SeqReader::open(obj, set);
  if (!seq) return std::move(seq.error());
  out.kind = set ? Neutral::Kind::Set : Neutral::Kind::Seq;
  if (set) out.s = type_qualname(obj);
  out.items.reserve(detail::capped_reserve(seq->size()));
  for (Py_ssize_t i = 0; i < seq->size(); ++i) {
    auto item = seq->item(i);
    if (!item) return std::move(item.error());
    auto n = to_neutral(item->get());
    if (!n) return std::move(n.error());
    out.items.push_back(std::move(*n));
  }
  return std::nullopt;
}

bool neutral_sequence(PyObject* obj) { return PyAnySet_Check(obj) || is_sequence(obj); }

}  // namespace

// Copies a whole Python object into a Neutral tree, calling itself for items, keys and values. The
// order of the tests matters where Python's types overlap. Numbers must be real ints or floats: an
// object that only offers `__index__` or `__float__` is not converted here, unlike in the direct
// codecs.
ReadResult<Neutral> to_neutral(PyObject* obj) {
  RecursionGuard guard;
  if (!guard.ok()) {
    // No stack is left here for str() of the exception: the text is known anyway.
    PyErr_Clear();
    return std::unexpected(ConvError{"RecursionError: maximum recursion depth exceeded while reading a payload"});
  }
  Neutral out;
  if (obj == Py_None) return out;
  // Must come before the int test, because bool is a subclass of int and True would otherwise
  // become the integer 1.
  if (PyBool_Check(obj)) {
    out.kind = Neutral::Kind::Bool;
    out.b = obj == Py_True;
    return out;
  }
  if (PyLong_Check(obj)) {
    if (auto e = neutral_int(obj, out)) return std::unexpected(std::move(*e));
    return out;
  }
  if (PyFloat_Check(obj)) {
    out.kind = Neutral::Kind::Float;
    out.f = PyFloat_AS_DOUBLE(obj);
    return out;
  }
  // Text and byte strings are tested before sequences, since Python counts them as sequences too
  // and they would be split into items.
  if (PyUnicode_Check(obj)) {
    auto text = utf8_text(obj);
    if (!text) return std::unexpected(std::move(text.error()));
    out.kind = Neutral::Kind::Str;
    out.s = std::move(*text);
    return out;
  }
  if (PyBytes_Check(obj)) {
    out.kind = Neutral::Kind::Bytes;
    out.s.assign(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
    return out;
  }
  if (PyByteArray_Check(obj)) {
    out.kind = Neutral::Kind::Bytes;
    out.s.assign(PyByteArray_AS_STRING(obj), static_cast<std::size_t>(PyByteArray_GET_SIZE(obj)));
    return out;
  }
  if (neutral_sequence(obj)) {
    if (auto e = neutral_items(obj, out)) return std::unexpected(std::move(*e));
    return out;
  }
  auto entries = Entries::try_open(obj);
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (!*entries) return std::unexpected(ConvError{"unsupported type " + type_qualname(obj)});
  // Keys may be of any convertible kind at this stage. Whether they suit a record or an
  // enumeration is decided by whoever reads the tree.
  out.kind = Neutral::Kind::Map;
  for (Py_ssize_t i = 0; i < (*entries)->size(); ++i) {
    auto key = (*entries)->key(i);
    if (!key) return std::unexpected(std::move(key.error()));
    auto k = to_neutral(key->get());
    if (!k) return std::unexpected(std::move(k.error()));
    auto value = (*entries)->value(i);
    if (!value) return std::unexpected(std::move(value.error()));
    auto v = to_neutral(value->get());
    if (!v) return std::unexpected(std::move(v.error()));
    out.entries.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

// ---------------------------------------------------------------------------------
// Records

int RecordTable::match(std::string_view key) const {
  // The first field in table order whose name or alias equals the key wins. An alias gives the
  // same index as the name, so a payload using both is caught as a duplicate.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const FieldEntry& f = fields_[i];
    if (f.name == key) return static_cast<int>(i);
    for (const std::string& alias : f.opts.aliases) {
      if (alias == key) return static_cast<int>(i);
    }
  }
  return -1;
}

Status RecordTable::unknown_field(std::string_view key) const {
  if (fields_.empty()) return ConvError{fmt::format("unknown field `{}`, there are no fields", key)};
  std::vector<std::string> names;
  for (const FieldEntry& f : fields_) names.push_back(f.name);
  return ConvError{fmt::format("unknown field `{}`, expected {}", key, expected_names(names))};
}

// Expects one flag per field. Fields are checked in table order, so the first missing required
// field is the one reported, and `out` may already be partly filled by then.
Status RecordTable::fill_missing(const std::vector<char>& filled, void* out) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (filled[i]) continue;
    const FieldEntry& f = fields_[i];
    if (f.presence == Presence::Required) return ConvError{fmt::format("missing field `{}`", f.name)};
    f.fill_missing(out);
  }
  return std::nullopt;
}

// Reads a mapping or dataclass into the record at `out`, in the payload's own key order. Each
// field is marked only after its value was read, and fill_missing deals with the unmarked ones at
// the end. After an error `out` may be partly written.
Status RecordTable::read_into(PyObject* obj, void* out) const {
  auto entries = Entries::open(obj);
  if (!entries) return std::move(entries.error());
  std::vector<char> filled(fields_.size(), 0);
  for (Py_ssize_t i = 0; i < entries->size(); ++i) {
    auto key = entries->key(i);
    if (!key) return std::move(key.error());
    auto text = str_key(key->get());
    if (!text) return std::move(text.error());
    if (!*text) return ConvError{"dict keys must have type str"};
    const int index = match(**text);
    if (index < 0) {
      if (unknown_ == UnknownKeys::Reject) return unknown_field(**text);
      // Fetching can fail by itself, for example when a dataclass field is missing from the
      // instance, and that error is reported even for an ignored key.
      auto dropped = entries->value(i);  // fetched, never looked at
      if (!dropped) return std::move(dropped.error());
      continue;
    }
    const FieldEntry& f = fields_[static_cast<std::size_t>(index)];
    if (filled[static_cast<std::size_t>(index)]) return ConvError{fmt::format("duplicate field `{}`", f.name)};
    auto value = entries->value(i);
    if (!value) return std::move(value.error());
    // The path shows the key as the payload spelled it, which may be an alias, while the duplicate
    // message above uses the field's main name.
    if (auto e = f.read(value->get(), out)) return at_key(std::move(*e), **text);
    filled[static_cast<std::size_t>(index)] = 1;
  }
  return fill_missing(filled, out);
}

// Reads a record from a map, by name or position, or from a sequence that lists the fields in
// table order. `what` names the record in error messages. Sets are refused because they have no
// order to match to fields.
Status RecordTable::read_neutral_into(const Neutral& v, void* out, std::string_view what) const {
  std::vector<char> filled(fields_.size(), 0);
  if (v.kind == Neutral::Kind::Map) {
    for (const auto& [key, value] : v.entries) {
      int index = -1;
      std::string_view text;
      if (key.kind == Neutral::Kind::Str || key.kind == Neutral::Kind::Bytes) {
        text = key.s;
        index = match(text);
      } else if (key.kind == Neutral::Kind::UInt) {
        // A field may be named by its position; out-of-range positions are ignored.
        if (key.u < fields_.size()) index = static_cast<int>(key.u);
        text = "";
        if (index < 0) continue;
      } else {
        return invalid_type(key, "field identifier");
      }
      if (index < 0) {
        if (unknown_ == UnknownKeys::Reject) return unknown_field(text);
        continue;
      }
      const FieldEntry& f = fields_[static_cast<std::size_t>(index)];
      if (filled[static_cast<std::size_t>(index)]) return ConvError{fmt::format("duplicate field `{}`", f.name)};
      if (auto e = f.read_neutral(value, out)) return at_key(std::move(*e), key_text(key));
      filled[static_cast<std::size_t>(index)] = 1;
    }
    return fill_missing(filled, out);
  }
  if (v.kind == Neutral::Kind::Set) return unordered_set(v);
  if (v.kind == Neutral::Kind::Seq) {
    const std::size_t n = fields_.size();
    for (std::size_t i = 0; i < n; ++i) {
      const FieldEntry& f = fields_[i];
      // The sequence has run out. With three fields, the last one required, two items give
      // "invalid length 2, expected ... with 3 elements"; an optional last field would get its
      // missing value instead.
      if (i >= v.items.size()) {
        if (f.presence == Presence::Required) {
          return invalid_length(i, fmt::format("{} with {} element{}", what, n, n == 1 ? "" : "s"));
        }
        f.fill_missing(out);
        continue;
      }
      if (auto e = f.read_neutral(v.items[i], out)) return at_index(std::move(*e), i);
    }
    // Surplus items are noticed only after the fields were read, so a bad value among the first n
    // items is reported in preference to the length.
    if (v.items.size() > n) return invalid_length(v.items.size(), in_sequence(n));
    return std::nullopt;
  }
  return invalid_type(v, what);
}

// Adds the fields to a dict the caller supplies, in table order. PyDict_SetItem takes its own
// references, so `value` can release its reference at the end of each round. On failure the dict
// is left with the fields written so far.
Status RecordTable::write_fields(PyObject* dict, const void* in) const {
  for (const FieldEntry& f : fields_) {
    if (f.opts.omit_when_absent && f.is_absent(in)) continue;
    auto value = f.write(in);
    if (!value) return std::move(value.error());
    PyObject* key = interned(f.key_object, f.name);
    if (key == nullptr || PyDict_SetItem(dict, key, value->get()) < 0) return host_error();
  }
  return std::nullopt;
}

WriteResult RecordTable::write(const void* in) const {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return std::unexpected(host_error());
  if (auto e = write_fields(dict.get(), in)) return std::unexpected(std::move(*e));
  return dict;
}

// ---------------------------------------------------------------------------------
// Externally tagged enumerations

int EnumTable::match(std::string_view name) const {
  for (std::size_t i = 0; i < variants_.size(); ++i) {
    if (variants_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

std::vector<std::string> EnumTable::names() const {
  std::vector<std::string> out;
  for (const VariantEntry& v : variants_) out.push_back(v.name);
  return out;
}

ConvError EnumTable::unknown_variant(std::string_view name) const {
  if (variants_.empty()) return ConvError{fmt::format("unknown variant `{}`, there are no variants", name)};
  return ConvError{fmt::format("unknown variant `{}`, expected {}", name, expected_names(names()))};
}

// The first variant that claims the value is used, so at most one should match. Null means none
// did, which both writers treat as an internal fault.
const VariantEntry* EnumTable::holding(const void* in) const {
  for (const VariantEntry& v : variants_) {
    if (v.holds(in)) return &v;
  }
  return nullptr;
}

namespace {
// For a variant that needs content but was given by name alone: a struct variant yields "invalid
// type: unit variant, expected struct variant".
ConvError content_named_by_str(VariantKind kind) {
  return ConvError{fmt::format("invalid type: unit variant, expected {}",
                               kind == VariantKind::Struct ? "struct variant" : "newtype variant")};
}
}  // namespace

// Accepts a str naming a unit variant, or a mapping with one entry from variant name to content.
// Dataclass instances don't count as mappings here unless they are registered as such.
Status EnumTable::read_into(PyObject* obj, void* out) const {
  if (PyUnicode_Check(obj)) {
    auto text = utf8_text(obj);
    if (!text) return std::move(text.error());
    const int index = match(*text);
    if (index < 0) return unknown_variant(*text);
    const VariantEntry& v = variants_[static_cast<std::size_t>(index)];
    if (v.kind != VariantKind::Unit) return content_named_by_str(v.kind);
    v.make_unit(out);
    return std::nullopt;
  }
  if (!is_mapping(obj)) return ConvError{"expected either a str or dict for enum"};
  const Py_ssize_t n = PyObject_Length(obj);
  if (n < 0) return host_error();
  if (n != 1) return ConvError{"expected tagged enum dict to have exactly 1 key"};
  Ref keys = Ref::steal(PyMapping_Keys(obj));
  if (!keys) return host_error();
  // The length and the key list come from separate calls, either of which may run the payload's
  // own code, so the list is checked again before its first item is taken.
  if (PyList_GET_SIZE(keys.get()) < 1) return index_error();
  Ref key = Ref::borrow(PyList_GET_ITEM(keys.get(), 0));
  Ref content = Ref::steal(PyObject_GetItem(obj, key.get()));
  if (!content) return host_error();
  auto text = str_key(key.get());
  if (!text) return std::move(text.error());
  if (!*text) return ConvError{"dict keys must have type str"};
  const int index = match(**text);
  if (index < 0) return unknown_variant(**text);
  const VariantEntry& v = variants_[static_cast<std::size_t>(index)];
  if (v.kind == VariantKind::Unit) {
    v.make_unit(out);  // the content of a unit variant is not looked at
    return std::nullopt;
  }
  if (auto e = v.read(content.get(), out)) return at_key(std::move(*e), **text);
  return std::nullopt;
}

// Turns a name or a variant position into an index; `index` is only usable when no error comes
// back. With 3 variants, position 3 gives "invalid value: integer `3`, expected variant index 0 <=
// i < 3".
Status EnumTable::read_identifier(const Neutral& id, int& index) const {
  switch (id.kind) {
    case Neutral::Kind::Str:
    case Neutral::Kind::Bytes:
      index = match(id.s);
      if (index < 0) return unknown_variant(id.s);
      return std::nullopt;
    case Neutral::Kind::UInt:
      if (id.u >= variants_.size()) {
        return invalid_value(id, fmt::format("variant index 0 <= i < {}", variants_.size()));
      }
      index = static_cast<int>(id.u);
      return std::nullopt;
    default:
      return invalid_type(id, "variant identifier");
  }
}

Status EnumTable::read_neutral_into(const Neutral& v, void* out) const {
  if (v.kind == Neutral::Kind::Map) {
    if (v.entries.size() != 1) return invalid_value(v, "map with a single key");
    int index = -1;
    if (auto e = read_identifier(v.entries[0].first, index)) return e;
    const VariantEntry& var = variants_[static_cast<std::size_t>(index)];
    const Neutral& content = v.entries[0].second;
    if (var.kind == VariantKind::Unit) {
      // Stricter than the direct read, which ignores a unit variant's content: here it must be
      // None or an empty map. An empty sequence is refused.
      const bool empty = content.kind == Neutral::Kind::Unit ||
                         (content.kind == Neutral::Kind::Map && content.entries.empty());
      if (!empty) return invalid_type(content, "unit");
      var.make_unit(out);
      return std::nullopt;
    }
    if (auto e = var.read_neutral(content, out)) return at_key(std::move(*e), key_text(v.entries[0].first));
    return std::nullopt;
  }
  // Anything but a map is taken as a bare identifier, so a number may name a unit variant here. A
  // sequence fails in read_identifier as no variant identifier.
  int index = -1;
  if (auto e = read_identifier(v, index)) return e;
  const VariantEntry& var = variants_[static_cast<std::size_t>(index)];
  if (var.kind != VariantKind::Unit) return content_named_by_str(var.kind);
  var.make_unit(out);
  return std::nullopt;
}

// A unit variant is written as its name alone, other variants as a dict with the name as its one
// key. The interned name is borrowed from the table, so the unit case takes a new reference for
// the caller.
WriteResult EnumTable::write(const void* in) const {
  const VariantEntry* v = holding(in);
  if (v == nullptr) lumetra_core::fault("{} value matches none of its variants", name_);
  PyObject* name = interned(v->name_object, v->name);
  if (name == nullptr) return std::unexpected(host_error());
  if (v->kind == VariantKind::Unit) return Ref::borrow(name);
  auto content = v->write(in);
  if (!content) return content;
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || PyDict_SetItem(dict.get(), name, content->get()) < 0) return std::unexpected(host_error());
  return dict;
}

// ---------------------------------------------------------------------------------
// Enumerations tagged by a key

Status TaggedEnumTable::read_variant(int index, const Neutral& content, void* out) const {
  // The index must come from a successful read_identifier, as it isn't checked again. No path step
  // is added for the variant, because its fields sit beside the tag and not below a key.
  const VariantEntry& v = variants_[static_cast<std::size_t>(index)];
  if (v.kind == VariantKind::Unit) {
    v.make_unit(out);  // the other entries are ignored
    return std::nullopt;
  }
  return v.read_neutral(content, out);
}

Status TaggedEnumTable::read_into(PyObject* obj, void* out) const {
  // The whole object is taken in first and only then is the tag looked at, so a
  // payload gives the same message whichever order its keys come in, and the tag is
  // read by the same rules as in a nested neutral value (a name or a variant index).
  auto n = to_neutral(obj);
  if (!n) return std::move(n.error());
  return read_neutral_into(*n, out);
}

// Separates the tag from the rest and passes the rest to the variant. In a map the tag may stand
// at any place; in a sequence it must be the first item.
Status TaggedEnumTable::read_neutral_into(const Neutral& v, void* out) const {
  int index = -1;
  if (v.kind == Neutral::Kind::Map) {
    Neutral content;
    content.kind = Neutral::Kind::Map;
    for (const auto& [key, value] : v.entries) {
      // Only a text key can be the tag; a byte string with the same bytes stays with the content.
      // A non-negative index doubles as the mark that the tag was already seen.
      if (key.kind == Neutral::Kind::Str && key.s == tag_) {
        if (index >= 0) return ConvError{fmt::format("duplicate field `{}`", tag_)};
        if (auto e = read_identifier(value, index)) return e;
        continue;
      }
      content.entries.emplace_back(key, value);
    }
    if (index < 0) return ConvError{fmt::format("missing field `{}`", tag_)};
    return read_variant(index, content, out);
  }
  if (v.kind == Neutral::Kind::Set) return unordered_set(v);
  if (v.kind == Neutral::Kind::Seq) {
    if (v.items.empty()) return ConvError{fmt::format("missing field `{}`", tag_)};
    if (auto e = read_identifier(v.items[0], index)) return e;
    Neutral rest;
    rest.kind = Neutral::Kind::Seq;
    rest.items.assign(v.items.begin() + 1, v.items.end());
    // The outermost step is the last in the path, because steps are appended on the way out. A bad
    // value at payload item 2 is item 1 of `rest`, so its step reads 1 and is raised to 2. Steps
    // by key need no shift.
    auto e = read_variant(index, rest, out);
    // The fields were read from the items after the tag.
    if (e && e->has_path() && !e->path.empty() && !e->path.back().is_key) ++e->path.back().index;
    return e;
  }
  return invalid_type(v, expecting());
}

WriteResult TaggedEnumTable::write(const void* in) const {
  const VariantEntry* v = holding(in);
  if (v == nullptr) lumetra_core::fault("{} value matches none of its variants", name_);
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return std::unexpected(host_error());
  PyObject* tag = interned(tag_object_, tag_);
  PyObject* name = interned(v->name_object, v->name);
  // The tag is set first, and since dicts keep insertion order it leads the written object.
  if (tag == nullptr || name == nullptr || PyDict_SetItem(dict.get(), tag, name) < 0) {
    return std::unexpected(host_error());
  }
  // A variant without a field writer yields a dict holding only the tag.
  if (v->write_fields) {
    if (auto e = v->write_fields(dict.get(), in)) return std::unexpected(std::move(*e));
  }
  return dict;
}

}  // namespace lumetra_python
