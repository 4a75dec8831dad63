// The scale of the robot's translations against the motions the observer saw: the
// check that runs inside the linear hand-eye start (see handeye.hpp) before anything
// is fitted to the translations.
//
// Rotations carry no unit, translations do. A robot that reports millimetres where
// the target's points are in metres moves, by its record, a thousand times as far as
// the camera saw it move; every rotation test passes, and a refinement that frees the
// camera absorbs the factor by bending it (a factor 1.1 passes for an ordinary
// calibration with the focal length 3–9 % off). So the factor is estimated, with its
// noise, before any refinement, and refused where the noise cannot explain it.
//
// For the true hand-eye transform X every station predicts the same fixed pose
// T = a_k·X·b_k⁻¹. Its position, with the robot's translations s times too long,
//
//   s·p = S_k·(s·t) + t_{a,k} − s·R_T·t_{b,k},   S_k = R_T·R_{b,k}·R_Xᵀ,
//
// is linear in u = s·t, P = s·p and the factor f = s: three rows per station
//
//   [S_k, −I, −R_T·t_{b,k}] · (u, P, f) = −t_{a,k},
//
// fitted by least squares. S_k is the robot's orientation as the observer saw it (as
// in the station judge, handeye_stations.hpp), so that the robot's rotation noise
// stays out of the rows; R_X and R_T come from the rotations alone.
//
// The noise of f: the scatter of the stations about the fit, which holds the robot's
// translation noise and the observer's own (each station's deletion moves f by
// φ_k·(I − H_kk)⁻¹·r_k, φ_k = e_fᵀ·N⁻¹·J_kᵀ, and the sum of their squares is taken
// where it exceeds the scatter's plain estimate, so that a far station that weighs
// much on f is not hidden by near ones); no less than the observer's own noise that
// the caller hands over (`StationNoise`) carries into f; and, added, the noise all
// stations share through the camera (a focal length off by 0.5 % scales every
// distance the camera saw by about as much), which no scatter shows.
//
// What the stations can tell. Where every robot motion turns about one point q (a
// robot that only turns its wrist), t_{a,k} = q − R_{a,k}·q', and scaled by s these are
// the same motions about the point s·q: u and P take the factor up, and the factor's
// column −R_T·t_{b,k} holds nothing beyond them but the observer's noise. Least squares
// then fits noise to noise: the observer's noise, which sits in the column itself,
// pulls the factor towards the ratio of the two noises (near 0 for a camera on the
// flange, whose positions carry more depth noise than the robot's), with a deviation
// taken at that factor that looks small. So the factor is judged only where the
// observer's motions hold more beyond a turn about one point than their noise (own,
// shared, and a floor of a thousandth of each station's distance for what no pixel
// noise shows) would put there: `signal`, that ratio of powers, well above 1. On
// stations that turn and move the robot it is in the thousands; stations that only turn
// the wrist cannot tell the robot's unit, and the check says nothing of them.
#pragma once

#include <limits>
#include <optional>
#include <span>

#include <Eigen/Core>

#include "core/iso3.hpp"
#include "linear/handeye.hpp"

namespace lumetra_linear::handeye {

struct TranslationScale {
  // The robot's translations over those the observer's motions imply.
  double factor = 1.0;
  // The standard deviation of `factor` from the noise.
  double deviation = 0.0;
  // How far from 1 the noise may take the factor: 5 % (what the camera's model, the
  // target's print and a robot's own kinematic calibration leave in real data) and 4
  // deviations together, the part of the deviation that the stations' scatter gives
  // widened as Student's t widens a mean of few samples (a handful of stations leave a
  // scatter that is itself uncertain).
  double tolerance = 0.0;

  // What the observer's motions hold beyond a turn about one point, over what its noise
  // would put there (see above): the stations tell the factor where it is large.
  double signal = std::numeric_limits<double>::infinity();

  // Whether the noise explains the factor: within the tolerance, or told by stations
  // that cannot tell it.
  bool explained() const;
};

// The factor of the stations' pose lists a and b (as `tsai_lenz_allpairs` takes them)
// under the hand-eye rotation `rot_x`, with the noise of each station's b_k (empty:
// none). Empty when the lists give no factor (fewer than three stations, or a fit that
// is not finite).
std::optional<TranslationScale> fit_translation_scale(std::span<const lumetra_core::Iso3> a,
                                                      std::span<const lumetra_core::Iso3> b,
                                                      const Eigen::Matrix3d& rot_x,
                                                      std::span<const StationNoise> b_noise = {});

}  // namespace lumetra_linear::handeye
