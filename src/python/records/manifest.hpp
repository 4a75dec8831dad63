// Payload tables of the image manifest. All three records ignore unknown keys.
//
//   ImageManifest  {"root": str, "frames": [FrameRef, ...]}, both required.
//   FrameRef       {"pose", "camera", "path": str} required; "roi" (PixelRect or None)
//                  and "kind" ("target" or "laser", default target) optional. Written
//                  with "roi" only when present and "kind" only when laser, so a
//                  written frame reads back to the same record.
//   PixelRect      {"x", "y", "w", "h"}, unsigned 32-bit, all required.
//
// Paths are Python strings on both sides (not path objects, not bytes); a path that
// is not valid UTF-8 cannot be written.
//
// Every export ends with `std::optional<ImageManifest> image_manifest`, described as
// `.field("image_manifest", &Export::image_manifest, {.omit_when_absent = true})`, so
// that an absent manifest leaves no key in the written export.
#pragma once

#include <string>

#include "core/image_manifest.hpp"
#include "python/convert.hpp"

namespace lumetra_python::records {

// A path held as UTF-8 text.
struct PathCodec {
  static ReadResult<std::string> read(PyObject* obj, const FieldOpts& opts = kNoOpts) {
    return Codec<std::string>::read(obj, opts);
  }
  static ReadResult<std::string> read_neutral(const Neutral& v, const FieldOpts& opts = kNoOpts) {
    return Codec<std::string>::read_neutral(v, opts);
  }
  // "path contains invalid UTF-8 characters" when the text does not decode.
  static WriteResult write(const std::string& value, const FieldOpts& = kNoOpts);
  static std::string expecting() { return "a string"; }
};

}  // namespace lumetra_python::records

namespace lumetra_python {

template <>
struct Describe<lumetra_core::PixelRect> {
  static const Record<lumetra_core::PixelRect>& get();
};

template <>
struct Describe<lumetra_core::FrameKind> {
  static const Enum<lumetra_core::FrameKind>& get();
};

// Read by its table; written by the table without the "kind" key of a target frame.
template <>
struct Codec<lumetra_core::FrameRef> {
  using R = lumetra_core::FrameRef;
  static const Record<R>& table();
  static ReadResult<R> read(PyObject* obj, const FieldOpts& = kNoOpts) { return table().read(obj); }
  static ReadResult<R> read_neutral(const Neutral& v, const FieldOpts& = kNoOpts) { return table().read_neutral(v); }
  static WriteResult write(const R& value, const FieldOpts& = kNoOpts);
  static std::string expecting() { return "struct FrameRef"; }
};

template <>
struct Describe<lumetra_core::ImageManifest> {
  static const Record<lumetra_core::ImageManifest>& get();
};

}  // namespace lumetra_python
