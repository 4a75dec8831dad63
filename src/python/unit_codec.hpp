// Codec for data-less records whose payload form is None (the projection and sensor
// parts of a payload camera, its scalar marker, the empty view metadata): None reads
// as the record, anything else fails with "expected None"; written as None.
#pragma once

#include <string>

#include "python/convert.hpp"

namespace lumetra_python::convert {

template <class T>
struct NoneUnitCodec {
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

}  // namespace lumetra_python::convert
