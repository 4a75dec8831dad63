"""The rig hand-eye export as a payload read back (as `pixel_to_gripper_point` reads
its `rig_cal`), and the upstream calibration the laser-line pipelines take from it."""
import copy
import dataclasses

import pytest

import _lumetra_testing as t


def camera(fx, k1=0.0, iters=8):
    return {"proj": None,
            "dist": {"k1": k1, "k2": 0.01, "k3": 0.0, "p1": 1e-4, "p2": -1e-4, "iters": iters},
            "sensor": None,
            "k": {"fx": fx, "fy": fx - 5.0, "cx": 640.0, "cy": 360.0, "skew": 0.0},
            "_phantom": None}


def pose(x):
    return {"rotation": (0.0, 0.0, 0.0, 1.0), "translation": (x, 0.0, 0.0)}


def export(**changes):
    record = {
        "kind": "rig_handeye",
        "cameras": [camera(800.0, -0.2), camera(760.0, -0.1)],
        "sensors": None,
        "cam_se3_rig": [pose(0.0), pose(-0.1)],
        "rig_se3_target": [pose(0.3), pose(0.4), pose(0.5)],
        "handeye_mode": "EyeInHand",
        "gripper_se3_rig": pose(0.05),
        "rig_se3_base": None,
        "base_se3_target": pose(0.6),
        "gripper_se3_target": None,
        "robot_deltas": None,
        "mean_reproj_error": 0.2,
        "per_cam_reproj_errors": [0.18, 0.22],
        "per_feature_residuals": {"target_hist_per_camera": []},
    }
    record.update(changes)
    return record


def read(payload):
    return t.library_record("RigHandeyeExport", payload)


def read_fails(payload):
    with pytest.raises(TypeError) as info:
        read(payload)
    text = str(info.value)
    assert text.startswith("invalid input payload: ")
    return text[len("invalid input payload: "):]


def test_a_written_record_reads_back_unchanged():
    first = read(export(sensors=[{"tilt_x": 0.01, "tilt_y": -0.02}] * 2,
                        robot_deltas=[[0.0] * 6, [0.001, 0.0, 0.0, 0.0, 0.0, 0.002], [0.0] * 6]))
    assert list(first) == ["kind", "cameras", "sensors", "cam_se3_rig", "rig_se3_target", "handeye_mode",
                           "gripper_se3_rig", "rig_se3_base", "base_se3_target", "gripper_se3_target",
                           "robot_deltas", "mean_reproj_error", "per_cam_reproj_errors", "per_feature_residuals"]
    assert read(first) == first
    assert first["robot_deltas"][1] == (0.001, 0.0, 0.0, 0.0, 0.0, 0.002)


def test_missing_required_keys_are_named_in_field_order():
    assert read_fails({}) == "missing field `kind`"
    record = export()
    del record["per_cam_reproj_errors"]
    assert read_fails(record) == "missing field `per_cam_reproj_errors`"
    record = export()
    del record["handeye_mode"]
    del record["mean_reproj_error"]
    assert read_fails(record) == "missing field `handeye_mode`"


def test_defaults_and_ignored_keys():
    record = export(extra={"anything": float("nan")})
    del record["rig_se3_target"]
    del record["per_feature_residuals"]
    del record["sensors"]
    del record["robot_deltas"]
    out = read(record)
    assert out["rig_se3_target"] == []
    assert out["per_feature_residuals"] == {}
    assert out["sensors"] is None
    assert out["robot_deltas"] is None
    assert "extra" not in out
    # Left out and None read alike.
    assert read(export(sensors=None, robot_deltas=None))["sensors"] is None


def test_any_export_kind_reads_and_relations_are_not_checked():
    # The consumer checks the mode's fields and the list lengths, not the reader.
    out = read(export(kind="planar_intrinsics", handeye_mode="EyeToHand", cam_se3_rig=[pose(0.0)]))
    assert out["kind"] == "planar_intrinsics"
    assert out["handeye_mode"] == "EyeToHand"
    assert len(out["cam_se3_rig"]) == 1


@pytest.mark.parametrize("changes, message", [
    ({"robot_deltas": [[0.0] * 5]}, "expected sequence of length 6, got 5"),
    ({"per_feature_residuals": None}, None),
    ({"handeye_mode": "eye_in_hand"}, "unknown variant `eye_in_hand`, expected `EyeInHand` or `EyeToHand`"),
    ({"cameras": [{"dist": camera(1.0)["dist"], "k": camera(1.0)["k"]}]}, "missing field `proj`"),
])
def test_malformed_values_fail_with_their_reader_message(changes, message):
    text = read_fails(export(**changes))
    if message is not None:
        assert text == message


def test_a_dataclass_reads_through_its_fields():
    @dataclasses.dataclass
    class Export:
        kind: str
        cameras: list
        cam_se3_rig: list
        handeye_mode: str
        mean_reproj_error: float
        per_cam_reproj_errors: list

    out = read(Export("rig_handeye", [camera(800.0)], [pose(0.0)], "EyeToHand", 0.1, [0.1]))
    assert out["handeye_mode"] == "EyeToHand"
    assert out["rig_se3_target"] == []


def test_upstream_calibration_of_a_pinhole_export():
    record = export()
    poses = [pose(1.0), pose(2.0)]
    up = t.rig_upstream_calibration(record, poses)
    assert list(up) == ["intrinsics", "distortion", "sensors", "cam_se3_rig", "rig_se3_target"]
    assert up["intrinsics"] == [c["k"] for c in record["cameras"]]
    assert up["distortion"] == [c["dist"] for c in record["cameras"]]
    assert up["sensors"] == [{"tilt_x": 0.0, "tilt_y": 0.0}] * 2
    assert [p["translation"][0] for p in up["cam_se3_rig"]] == [0.0, -0.1]
    # The poses handed in, not the export's own.
    assert [p["translation"][0] for p in up["rig_se3_target"]] == [1.0, 2.0]
    assert t.library_record("RigUpstreamCalibration", up) == up


def test_upstream_calibration_checks_the_tilt_count():
    tilts = [{"tilt_x": 0.01, "tilt_y": 0.02}]
    with pytest.raises(ValueError) as info:
        t.rig_upstream_calibration(export(sensors=tilts), [])
    assert str(info.value) == "invalid input: sensor count 1 != camera count 2"
    up = t.rig_upstream_calibration(export(sensors=tilts * 2), [])
    assert up["sensors"] == tilts * 2


def test_upstream_payload_requires_every_key():
    up = t.rig_upstream_calibration(export(), [])
    for key in list(up):
        partial = copy.deepcopy(up)
        del partial[key]
        with pytest.raises(TypeError, match=f"missing field `{key}`"):
            t.library_record("RigUpstreamCalibration", partial)
