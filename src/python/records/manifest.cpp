/*
 * Converts image manifests, their frames and their pixel rectangles to and from Python. A
 * manifest's table hands its frames to the frame codec, which reads straight through its table but
 * trims the written dict afterwards. Both path members go through the path codec, so text that is
 * not UTF-8 gives a message about the path and not a Python exception text.
 */
#include "python/records/manifest.hpp"

#include <vector>

namespace lumetra_python {

using lumetra_core::FrameKind;
using lumetra_core::FrameRef;
using lumetra_core::ImageManifest;
using lumetra_core::PixelRect;

WriteResult records::PathCodec::write(const std::string& value, const FieldOpts&) {
  // The size is passed explicitly, so a NUL byte inside the path does not cut it short. With
  // "strict", a stray byte such as 0xFF fails instead of being replaced by another character.
  PyObject* text = PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "strict");
  if (text == nullptr) {
    // A decoding failure is the path's fault, not the host's: say so plainly. Any
    // other failure (memory) keeps the host's own text.
    if (PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
      // The Python error must be cleared before returning an error of our own; otherwise it would
      // stay pending and surface at some later, unrelated call.
      PyErr_Clear();
      return std::unexpected(ConvError{"path contains invalid UTF-8 characters"});
    }
    return std::unexpected(host_error());
  }
  // The decode call returned a new reference, which the Ref takes over without raising the count.
  return Ref::steal(text);
}

const Record<PixelRect>& Describe<PixelRect>::get() {
  static const auto table = Record<PixelRect>("PixelRect")
                                .field("x", &PixelRect::x)
                                .field("y", &PixelRect::y)
                                .field("w", &PixelRect::w)
                                .field("h", &PixelRect::h);
  return table;
}

const Enum<FrameKind>& Describe<FrameKind>::get() {
  static const auto table =
      Enum<FrameKind>("FrameKind").unit("target", FrameKind::Target).unit("laser", FrameKind::Laser);
  return table;
}

// The default kind has to stay the same as the kind dropped in write(), or a written frame would
// read back as the other kind.
const Record<FrameRef>& Codec<FrameRef>::table() {
  static const auto table = Record<FrameRef>("FrameRef")
                                .field("pose", &FrameRef::pose)
                                .field("camera", &FrameRef::camera)
                                .field_as<records::PathCodec>("path", &FrameRef::path)
                                .field("roi", &FrameRef::roi, {.omit_when_absent = true})
                                .defaulted("kind", &FrameRef::kind, FrameKind::Target);
  return table;
}

WriteResult Codec<FrameRef>::write(const FrameRef& value, const FieldOpts&) {
  auto dict = table().write(value);
  if (!dict) return dict;
  // The table has written "kind" whatever its value, so the key is there to delete; deleting a
  // missing key would raise KeyError. A target frame without a roi ends as pose, camera and path,
  // and a laser frame keeps its kind.
  if (value.kind == FrameKind::Target && PyDict_DelItemString(dict->get(), "kind") < 0) {
    return std::unexpected(host_error());
  }
  return dict;
}

const Record<ImageManifest>& Describe<ImageManifest>::get() {
  static const auto table = Record<ImageManifest>("ImageManifest")
                                .field_as<records::PathCodec>("root", &ImageManifest::root)
                                .field("frames", &ImageManifest::frames);  // ordered: never a set
  return table;
}

}  // namespace lumetra_python
