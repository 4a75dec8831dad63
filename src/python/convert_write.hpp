// The writer's side: new lists and tuples, tuples written item by item and left
// untracked by the cyclic collector when they cannot hold a cycle, the objects shared
// among equal values within one write, and the scope of one write.
#pragma once

#ifndef LUMETRA_PYTHON_CONVERT_PARTS
#error "include python/convert.hpp, the converter's umbrella header"
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "python/convert_base.hpp"
#include "python/pyref.hpp"

namespace lumetra_python {

namespace detail {

// A new list or tuple of n empty slots, for the writer to fill.
ReadResult<Ref> new_list(Py_ssize_t n);
ReadResult<Ref> new_tuple(Py_ssize_t n);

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

}  // namespace detail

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

}  // namespace lumetra_python
