"""Far views at the better of their two planar poses, as Python sees them: a calibration
whose refinement settled with a far view at its mirror pose (the target tilted the
other way about the line of sight, about 20° off) returns that view within 2° of the
truth, and the hand-eye calls on the same stations calibrate instead of reporting too
little motion."""
import numpy as np
import pytest

import _lumetra
from handeye_synth import CAMERA, Stations, from_iso3, rot_err_deg
from handeye_synth import default_config as handeye_config
from planar_synth import default_config as planar_config
from planar_synth import grid, random_pose
from station_layouts import corner_station, far_station, keep_seen

# Two far views (2.0–2.5 m) and two that see 12–20 corners in a corner of the image,
# among eight ordinary ones, 0.5 px. Drawn with this seed, the refinement from the
# closed form settled with far view 0 turned 20.8° off at a cost 0.4 % above the
# optimum (137.96 against 137.37), and the hand-eye calls then refused the stations.
ROLES = ["far"] + ["ordinary"] * 8 + ["partial", "far", "partial"]
SEED, NOISE_PX = 106, 0.5


def stations(mode):
    rng = np.random.default_rng(SEED)
    centre = grid().mean(axis=0)
    at_origin = [(CAMERA, (np.eye(3), np.zeros(3)))]
    draw = {"far": lambda: far_station(rng, centre), "partial": lambda: corner_station(rng, at_origin),
            "ordinary": lambda: random_pose(rng, centre)}
    poses = [draw[role]() for role in ROLES]
    s = Stations(mode=mode, num_views=len(poses), noise_px=NOISE_PX, robot_rot_deg=0.0, robot_trans_mm=0.0, seed=SEED,
                 poses=poses)
    payload = keep_seen(s.payload(), [k for k, role in enumerate(ROLES) if role == "partial"])
    return s, payload


def test_a_far_view_comes_back_from_its_mirror_pose():
    s, payload = stations("EyeToHand")
    planar = {"views": [{"obs": view["obs"], "meta": None} for view in payload["views"]]}
    out = _lumetra.run_planar_intrinsics(planar, planar_config())
    poses = [from_iso3(p) for p in out["params"]["camera_se3_target"]]
    errors = [rot_err_deg(p, t) for p, t in zip(poses, s.camera_se3_target)]
    # The far views' own noise at 0.5 px leaves them about 2° from the truth.
    assert errors[0] < 2.5 and errors[10] < 2.5
    assert out["report"]["final_cost"] < 137.5
    assert abs(out["params"]["camera"]["intrinsics"]["fx"] / CAMERA["fx"] - 1) < 0.02


@pytest.mark.parametrize("mode", ["EyeToHand", "EyeInHand"])
def test_the_hand_eye_calls_calibrate_the_stations(mode):
    s, payload = stations(mode)
    out = _lumetra.run_single_cam_handeye(payload, handeye_config(mode))
    errors = s.errors(out)
    # Exact robot poses; the pixels' noise leaves the hand-eye transform 0.03–0.1° and
    # 0.5–3 mm from the truth.
    assert errors["handeye_rot_deg"] < 0.3
    assert errors["handeye_trans_mm"] < 5.0
