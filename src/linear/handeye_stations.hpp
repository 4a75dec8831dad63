// Hand-eye stations that disagree with the others: the judge that runs inside the
// linear hand-eye start (see handeye.hpp) before its own fit.
//
// For the true hand-eye transform X every station predicts the same fixed pose
//
//   T_k = a_k · X · b_k⁻¹
//
// (eye-in-hand: the target in the robot base; eye-to-hand: the camera in the robot
// base). A station whose recorded robot pose is wrong (an image paired with another
// station's pose, a pose read before the arm settled, a pose typed by hand) predicts a
// T_k of its own: turned when its rotation is wrong, moved when its translation is.
// The judge measures each station both ways against what the other stations agree on,
// and names those that stand out:
//
//  * Rotation. Every pair of stations misses by the angle between their T's rotations
//    (see handeye_pairs.hpp), so a station turned by E misses each of its pairs by |E|,
//    whatever the other station, while pairs of good stations miss by the pose noise.
//    A station's rotation miss is the median over its pairs with the reference
//    stations, under the reference stations' fit without itself.
//  * Translation. With the rotations R_X and R_T that the reference stations agree on,
//    the position of T_k is affine in the translation t of X:
//
//      p_k = S_k·t + t_{a,k} − R_T·t_{b,k},   S_k = R_T·R_{b,k}·R_Xᵀ,
//
//    S_k being the robot's orientation as the observer saw it (equal to R_{a,k} for a
//    station without fault). A station's translation miss is |p_k − p| under the
//    (t, p) that the other stations fit. Stations that share one orientation differ
//    only by their translations, so a swap of two of them, which no rotation can show,
//    is seen here. Taking S_k rather than the recorded R_{a,k} keeps the robot's
//    rotation noise out of the translation: through the lever from the flange to the
//    target it would move p_k by millimetres per tenth of a degree, and where the
//    stations share one orientation it would pass for a rotation that determines t.
//
// Each yardstick comes from the other stations alone, and a station is judged only
// where they determine it. Linearised, a station's prediction reads the fit through
// J_k = [S_k, −I] in both problems, so its leverage h_k = λmax(J_k·N⁻¹·J_kᵀ), N the
// normal matrix of the other stations' rows, says how far the yardstick's own noise
// reaches into the station's miss. A station that alone carries a rotation axis (the
// turned stations of a raster of pure translations) leaves N singular, or determined
// only by the noise: nothing the others agree on measures it, and it is judged neither
// way (beyond a leverage of 10, or when the others' rotation rows leave a direction
// within their noise). Misses are compared with the noise of the stations' misses,
// widened for a station whose leverage exceeds theirs.
//
// Each station is also measured against the noise its own observation carries, where
// the caller hands it over (handeye.hpp, `StationNoise`): a far view fixes its tilt, and
// with it the position it predicts, far less well than a near one, and a blurred view
// less well than a sharp one. That noise is carried into the rotation and the position
// each station predicts, as a covariance, in so far as it exceeds what the stations'
// shared noise already holds of it, and the miss is compared with it direction by
// direction: a view fixes some directions far better than others (a few corners in a
// corner of the image fix their tilt by degrees, but their turn about the line of sight
// by hundredths), and a miss counts along each as much as that direction allows. A view that
// fits a second pose as well is named only when it misses at both; a station whose own
// noise far exceeds the others' is judged, but makes no yardstick for them.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/iso3.hpp"
#include "linear/error.hpp"
#include "linear/handeye.hpp"
#include "linear/handeye_pairs.hpp"

namespace lumetra_linear::handeye {

struct StationVerdict {
  // The stations that stand out, ascending, each with the misses it was named for.
  std::vector<lumetra_linear::error::StationMiss> stations;
  // How well the reference stations agree in rotation: their median miss, radians
  // (zero when nothing was judged).
  double rotation_agreement = 0.0;
};

// Judges the n = a.size() stations from their pose lists and the accepted motion pairs
// with their sign-aligned quaternions, and the noise of each station's b_k (empty: none).
// Judges nothing below six stations, or when no clean majority of stations agrees.
StationVerdict judge_stations(std::span<const lumetra_core::Iso3> a, std::span<const lumetra_core::Iso3> b,
                              std::span<const MotionPair> pairs, std::span<const pairs::PairQuats> quats,
                              std::span<const StationNoise> b_noise = {});

}  // namespace lumetra_linear::handeye
