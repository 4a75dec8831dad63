// The codecs of the plain kinds: booleans, unsigned integers, floats and strings
// (definitions in convert.cpp), optional values, variable-length lists, fixed-length
// arrays, fixed-size Eigen vectors and matrices, and zero-size markers.
#pragma once

#ifndef LUMETRA_PYTHON_CONVERT_PARTS
#error "include python/convert.hpp, the converter's umbrella header"
#endif

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <Eigen/Core>

#include "core/interrupt.hpp"
#include "python/convert_base.hpp"
#include "python/convert_read.hpp"
#include "python/convert_write.hpp"
#include "python/pyref.hpp"

namespace lumetra_python {

// ---------------------------------------------------------------------------------
// Codecs of the scalar kinds (definitions in convert.cpp)

template <>
struct Codec<bool> {
  static ReadResult<bool> read(PyObject* obj, const FieldOpts& = kNoOpts);
  static ReadResult<bool> read_neutral(const Neutral& v, const FieldOpts& = kNoOpts);
  static WriteResult write(bool value, const FieldOpts& = kNoOpts);
  static std::string expecting() { return "a boolean"; }
};

// Specialisations match the exact type, and the primary template is only declared, so a member of
// an integer type without a codec of its own fails to compile. A std::size_t member therefore
// needs std::size_t to be the same type as std::uint64_t.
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

// Lists, arrays and Eigen types of doubles read each component through this codec, so its
// finite-number rule reaches them without a check of their own.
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
// Sequences, arrays and matrices

namespace detail {

// For n = 3 this gives "an array of length 3"; the matrix wording leaves the length out.
inline std::string array_expecting(std::size_t n, LengthText text) {
  return text == LengthText::MatrixArray ? std::string("a matrix array")
                                         : "an array of length " + std::to_string(n);
}

}  // namespace detail

// None is tested before T's codec sees the object, so an optional bool given None is absent, not
// false. The field's options go on to T unchanged, which is how accept_sets or share_equal reaches
// a list or vector inside an optional.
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
    // omit_when_absent is not looked at here: an absent value is None at this level, and leaving
    // the key out is up to the caller.
    if (!value) return Ref::borrow(Py_None);
    return Codec<T>::write(*value, opts);
  }
  static std::string expecting() { return "option"; }
};

// The allocator is a parameter so that vectors with a custom one, such as Eigen's aligned
// allocator, match too.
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
      // A failed fetch is passed on as it is; only an error from reading the value gets this
      // item's index.
      if (!item) return std::unexpected(std::move(item.error()));
      // Items are read with default options, so accept_sets covers the outer list alone: for a
      // list of index lists, a set in place of an inner list is still refused.
      auto value = Codec<T>::read(item->get());
      // Steps are added as the error leaves each container, innermost first: a NaN at [3][1] of a
      // list of pairs gets step 1 from the pair, then step 3 here.
      if (!value) return std::unexpected(at_index(std::move(value.error()), static_cast<std::size_t>(i)));
      out.push_back(std::move(*value));
    }
    return out;
  }
  static ReadResult<V> read_neutral(const Neutral& v, const FieldOpts& opts = kNoOpts) {
    // This has to come before the is_seq() test, which is true for sets as well and would let an
    // unwanted set through.
    if (v.kind == Neutral::Kind::Set && !opts.accept_sets) return std::unexpected(unordered_set(v));
    if (!v.is_seq()) return std::unexpected(invalid_type(v, expecting()));
    V out;
    // The full size can be reserved here, since the items are already held in memory and their
    // count is not a length claimed by the payload.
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
      // The field's options stop at the list: share_equal on a list of vectors does not make its
      // items shared.
      auto item = Codec<T>::write(value[i]);
      if (!item) return item;
      // PyList_SET_ITEM takes over the reference, so release() must give it up or it would be
      // dropped twice. The macro does not free an earlier occupant, so each slot is filled just
      // once.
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
    // The length is compared before any item is read, so a wrong length is reported ahead of a bad
    // item. Sets are refused whatever accept_sets says.
    auto e = detail::read_fixed<T>(obj, N, opts, [&](std::size_t i, T&& x) { out[i] = std::move(x); });
    if (e) return std::unexpected(std::move(*e));
    return out;
  }
  static ReadResult<V> read_neutral(const Neutral& v, const FieldOpts& opts = kNoOpts) {
    V out{};
    // Unlike read(), this meets the items first and the length second: for N = 3, two items of
    // which the second is bad give the error of the second item, and surplus items are reported
    // only after the first N were read.
    auto e = detail::read_fixed_neutral<T>(v, N, opts, detail::array_expecting(N, opts.length_text),
                                           [&](std::size_t i, T&& x) { out[i] = std::move(x); });
    if (e) return std::unexpected(std::move(*e));
    return out;
  }
  static WriteResult write(const V& value, const FieldOpts& = kNoOpts) {
    return detail::write_tuple<T>(N, [&](std::size_t i) -> const T& { return value[i]; });
  }
  // No options are at hand here, so the wording is the plain one; read_neutral() builds its own
  // text from length_text.
  static std::string expecting() { return detail::array_expecting(N, LengthText::Sequence); }
};

// Fixed-size Eigen vectors are flat tuples; matrices are tuples of row tuples.
template <class S, int R, int C, int O, int MR, int MC>
  requires(R > 0 && C > 0)
struct Codec<Eigen::Matrix<S, R, C, O, MR, MC>> {
  using M = Eigen::Matrix<S, R, C, O, MR, MC>;
  // Rows and columns are both flat, and a 1 x 1 matrix is a tuple of one item. The constraint
  // above keeps out dynamic sizes, which Eigen marks with -1.
  static constexpr bool kVector = (R == 1 || C == 1);
  using Row = std::array<S, static_cast<std::size_t>(C)>;

  static ReadResult<M> read(PyObject* obj, const FieldOpts& opts = kNoOpts) {
    // Eigen leaves the coefficients uninitialised. That is fine because success means every one
    // was stored, and on an error the matrix is dropped.
    M out;
    Status e;
    if constexpr (kVector) {
      e = detail::read_fixed<S>(obj, R * C, opts, [&](std::size_t i, S&& x) { out(static_cast<Eigen::Index>(i)) = x; });
    } else {
      // Each row goes through the std::array codec, so a non-finite number gets its column step,
      // then its row step. length_text applies to the number of rows only; a row of the wrong
      // length is reported with the default wording.
      e = detail::read_fixed<Row>(obj, R, opts, [&](std::size_t r, Row&& row) {
        // Coefficients are addressed by row and column, so the storage order O does not affect the
        // payload's layout.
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
      // Sharing is limited to doubles and four components, which take words 0 to 4 of the key;
      // other vectors are written afresh even with share_equal.
      if constexpr (std::is_same_v<S, double> && R * C <= 4) {
        if (opts.share_equal) {
          detail::SharedKey key;
          // The count is part of the key, so a pair (0x102) never matches a triple (0x103). A row
          // and a column of equal length may match, as both are written as the same flat tuple.
          key.words[0] = 0x100 + static_cast<std::uint64_t>(R * C);  // a tuple of R·C floats
          for (int i = 0; i < R * C; ++i) {
            // Bit patterns are compared, not numbers: 0.0 and -0.0 get different keys, so the sign
            // of a zero survives sharing.
            key.words[static_cast<std::size_t>(i) + 1] = std::bit_cast<std::uint64_t>(value(i));
          }
          return detail::write_shared(true, key, make);
        }
      }
      return make();
    } else {
      // The row is a local copy, hence returned by value. A 2 x 3 matrix becomes ((a, b, c), (d,
      // e, f)).
      return detail::write_tuple<Row>(R, [&](std::size_t r) -> Row {
        Row row{};
        for (int c = 0; c < C; ++c) row[static_cast<std::size_t>(c)] = value(static_cast<Eigen::Index>(r), c);
        return row;
      });
    }
  }
  // For a matrix this is the number of rows: 3 for a 3 x 4 matrix, but 4 for a vector of four.
  static std::string expecting() { return detail::array_expecting(kVector ? R * C : R, LengthText::Sequence); }
};

// A zero-size marker member (a unit struct such as a pinhole projection): written as
// None, read only from None ("expected None"). Use it per field:
//   .field_as<UnitCodec<Pinhole>>("proj", &Camera::proj)
template <class T>
struct UnitCodec {
  // The test is for None itself, so other false values such as 0 or an empty dict are refused.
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

}  // namespace lumetra_python
