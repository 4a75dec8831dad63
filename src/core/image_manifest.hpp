// Image manifest: the image files behind a calibration's views, carried as data.
//
// A root folder and one entry per image naming the view (pose) and camera it belongs
// to, its path, an optional pixel region and whether it shows the target or the laser
// line. The library never interprets a manifest: paths are not opened, joined or
// normalised, and indices and regions are not checked against any dataset. Every
// export has an optional manifest; the calibrations leave it absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumetra_core {

struct PixelRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool operator==(const PixelRect&) const = default;
};

enum class FrameKind { Target, Laser };

struct FrameRef {
  std::uint64_t pose = 0;    // view index
  std::uint64_t camera = 0;  // camera index
  std::string path;          // UTF-8 text, as given
  std::optional<PixelRect> roi;
  FrameKind kind = FrameKind::Target;
  bool operator==(const FrameRef&) const = default;
};

struct ImageManifest {
  std::string root;  // UTF-8 text, as given
  std::vector<FrameRef> frames;
  bool operator==(const ImageManifest&) const = default;
};

}  // namespace lumetra_core
