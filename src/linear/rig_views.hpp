// Rig views that disagree with the rig: the judge that runs inside the rig's start by
// pose averaging (see extrinsics.hpp) before it averages.
//
// A rig is rigid: in every view v that camera c and the reference camera r both saw,
// their poses of the target give the same pose of c in the rig,
//
//   E_v = T(v, r)·T(v, c)⁻¹   (ref_se3_cam of camera c),
//
// up to the noise of the two poses. A camera whose images are sorted in another order
// than the reference camera's (or two of whose images are swapped) pairs its pose of one
// scene with the reference camera's pose of another, and its E_v lands anywhere. Each
// camera's views are judged against what its other views agree on, as a hand-eye
// station is judged against the other stations (handeye_stations.hpp):
//
//  * Noise. Each pose T carries the noise its own view leaves in it (`ViewNoise`: a
//    covariance in ξ = [δθ; δt], the pose perturbed on the left, and a loading of the
//    noise that every view of that camera shares through its calibration). Carried into
//    E_v,
//
//      δE = J_r·ξ_r + J_c·ξ_c,   J_r = [I 0; [w]× I],   J_c = −[R_E 0; [w]×·R_E R_E],
//
//    w = R_E·t_c, E perturbed the same way. The two cameras' calibrations are
//    independent, so E_v's shared loading is [J_r·G_r, J_c·G_c].
//  * Yardstick. Among the views' own estimates, the one that most views agree with (each
//    pair compared within both their noises) selects the reference views; their
//    information-weighted mean is the camera's pose in the rig. Each view is measured
//    against the mean of the reference views without itself: its miss m_v, 6-vector,
//    has the covariance C_v = S_v + N⁻¹ + (G_v − Ḡ)·(G_v − Ḡ)ᵀ (its own noise, the
//    mean's, and the shared noise the mean does not take up along with it), and its
//    normalised miss is d_v = √(m_vᵀ·C_v⁻¹·m_v).
//  * Verdict. A view stands out when d_v exceeds kFactor times the median of the
//    reference views' d (the noise the model does not hold: unsynchronised shutters,
//    a rig that flexes), and at least kMinLimit, and its miss exceeds the floor in
//    rotation or in translation. A view that fits a second pose as well (a far view of
//    a planar target, see pose_noise) is named only when it misses at each. When no
//    clean majority of a camera's views agrees, its images look out of order: the camera
//    is named, not its views. When every other camera judged (two or more) names the same
//    views, or is out of order, it is the reference camera whose images are out of step.
//
// Views without bounded noise (their pose is not fixed by their pixels) are neither
// judged nor counted. Views that the reference camera did not see are not judged, nor is
// a camera that shares fewer than five such views with it: so few views calibrate it too
// loosely to tell a view out of step from its own error.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/iso3.hpp"
#include "linear/error.hpp"
#include "linear/handeye.hpp"

namespace lumetra_linear::extrinsics {

// The noise of one camera's pose of the target in one view (see handeye.hpp,
// `ObservationNoise`; its pose is camera_se3_target, ξ in the camera's frame).
using ViewNoise = lumetra_linear::handeye::StationNoise;
// [view][camera], as the poses.
using PerViewNoise = std::vector<std::vector<ViewNoise>>;

// The first camera whose views disagree with the rig (the reference camera when every
// other camera disagrees with it alike), or nothing. `cam_se3_target` and `noise` are
// [view][camera]; the shapes have been checked by the caller.
std::optional<lumetra_linear::error::ViewsDisagree> judge_rig_views(
    const std::vector<std::vector<std::optional<lumetra_core::Iso3>>>& cam_se3_target, std::size_t ref_cam_idx,
    const PerViewNoise& noise);

}  // namespace lumetra_linear::extrinsics
