// The guard on the laser part of a laser calibration's result: a laser plane that does
// not meet its own laser line is never returned as a calibration.
//
// A line extractor finds the laser line to a fraction of a pixel; what it reports
// besides (reflections of the laser off the part, glints) lies far off the line, but
// it is a few percent of the pixels. So the typical laser pixel of a calibration that
// fits lies well within a pixel of the imaged laser line, however many reflections
// there are (up to half the pixels), and how far the median pixel lies tells a fit from
// none: a plane turned by a few degrees from the one the pixels fix already leaves it
// pixels away. The mean would not tell them apart: 5 % of the pixels 150 px off the
// line move it by 7.5 px on a plane that fits.
//
// Each camera's pixels are measured in pixels by their distance from the image of its
// calibrated laser line (`append_laser_line_errors_px`, whichever residual the
// calibration refined); a camera whose median pixel lies more than 5 px off, beyond any
// extractor, is refused by name. The cameras' own divergence guard (result_guard.hpp)
// runs first: a camera whose target points do not fit is refused as that.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "pipeline/error.hpp"

namespace lumetra_pipeline::laser {

inline constexpr double kMaxMedianLaserErrorPx = 5.0;

// Numerical "laser plane of camera {} does not fit its laser line: the median laser
// pixel lies {:.3} px from it, more than 5 px" when the median of `errors_px` (camera
// `camera`'s laser pixels) is above kMaxMedianLaserErrorPx or not finite; nothing for
// a camera without measured pixels.
std::optional<error::Error> check_laser_fit(std::size_t camera, std::vector<double> errors_px);

}  // namespace lumetra_pipeline::laser
