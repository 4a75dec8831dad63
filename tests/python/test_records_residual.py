"""Payload forms of camera descriptions, residual records, histograms and image manifests."""
import dataclasses
import math

import pytest

_testing = pytest.importorskip("_lumetra_testing")


def roundtrip(kind, payload):
    return _testing.roundtrip(kind, payload)


def payload_error(kind, payload):
    with pytest.raises(TypeError) as info:
        _testing.roundtrip(kind, payload, False)
    prefix = "invalid input payload: "
    assert str(info.value).startswith(prefix)
    return str(info.value)[len(prefix):]


# ---------------------------------------------------------------------------------
# Camera descriptions

INTRINSICS = {"type": "fx_fy_cx_cy_skew", "fx": 800.0, "fy": 790.0, "cx": 320.0, "cy": 240.0, "skew": 0.5}

DISTORTIONS = [
    {"type": "none"},
    {"type": "brown_conrady5", "k1": -0.2, "k2": 0.05, "k3": 0.0, "p1": 0.001, "p2": -0.002, "iters": 0},
    {"type": "rational", "k1": -0.2, "k2": 0.05, "k3": 0.01, "k4": 0.1, "k5": 0.02, "k6": 0.003,
     "p1": 0.001, "p2": -0.001, "iters": 7},
    {"type": "thin_prism", "k1": -0.2, "k2": 0.05, "k3": 0.0, "p1": 0.001, "p2": -0.001,
     "s1": 0.002, "s2": 0.0001, "s3": -0.001, "s4": 0.0003, "iters": 4},
    {"type": "division", "lambda": -0.3},
]

SENSORS = [
    {"type": "identity"},
    {"type": "homography", "h": ((2.0, 0.0, 0.0), (0.0, 2.0, 0.0), (0.0, 0.0, 1.0))},
    {"type": "scheimpflug", "tilt_x": 0.01, "tilt_y": -0.02},
]


def description(distortion, sensor):
    return {"projection": {"type": "pinhole"}, "distortion": distortion, "sensor": sensor,
            "intrinsics": INTRINSICS}


@pytest.mark.parametrize("distortion", DISTORTIONS, ids=lambda d: d["type"])
@pytest.mark.parametrize("sensor", SENSORS, ids=lambda s: s["type"])
def test_camera_params_are_written_tag_first(distortion, sensor):
    out = roundtrip("camera_params", description(distortion, sensor))
    assert out == description(distortion, sensor)
    assert list(out) == ["projection", "distortion", "sensor", "intrinsics"]
    for part, given in (("distortion", distortion), ("sensor", sensor), ("intrinsics", INTRINSICS)):
        assert list(out[part]) == list(given), part
    if "iters" in distortion:
        assert type(out["distortion"]["iters"]) is int
    if sensor["type"] == "homography":
        # A matrix is a tuple of three row tuples.
        assert type(out["sensor"]["h"]) is tuple and all(type(r) is tuple for r in out["sensor"]["h"])


# ---------------------------------------------------------------------------------
# Residual records

TARGET = {"pose": 2, "camera": 1, "feature": 7, "target_xyz_m": [0.1, 0.2, 0.0], "observed_px": [10.5, 20.25]}


def test_target_residual_output_shape():
    full = dict(TARGET, projected_px=[10.0, 20.0], error_px=0.559)
    out = roundtrip("target_residual", full)
    assert list(out) == ["pose", "camera", "feature", "target_xyz_m", "observed_px", "projected_px", "error_px"]
    assert out["target_xyz_m"] == (0.1, 0.2, 0.0) and out["projected_px"] == (10.0, 20.0)
    assert type(out["pose"]) is int and type(out["error_px"]) is float
    # Absent projection: both keys written, as None; unknown keys ignored.
    out = roundtrip("target_residual", dict(TARGET, note="x"))
    assert out == {"pose": 2, "camera": 1, "feature": 7, "target_xyz_m": (0.1, 0.2, 0.0),
                   "observed_px": (10.5, 20.25), "projected_px": None, "error_px": None}
    assert roundtrip("target_residual", dict(TARGET, projected_px=None, error_px=None)) == out


@pytest.mark.parametrize(
    "payload, message",
    [
        ({}, "missing field `pose`"),
        ({k: v for k, v in TARGET.items() if k not in ("camera", "observed_px")}, "missing field `camera`"),
        ({k: v for k, v in TARGET.items() if k != "target_xyz_m"}, "missing field `target_xyz_m`"),
        (dict(TARGET, observed_px=[1.0, 2.0, 3.0]), "expected sequence of length 2, got 3"),
        (dict(TARGET, feature=-1), "OverflowError: can't convert negative int to unsigned"),
        (dict(TARGET, error_px="x"), "TypeError: must be real number, not str"),
    ],
)
def test_target_residual_read_errors(payload, message):
    assert payload_error("target_residual", payload) == message


def test_laser_residual_output_shape():
    laser = {"pose": 0, "camera": 1, "feature": 3, "observed_px": [5, 6]}
    out = roundtrip("laser_residual", laser)
    assert out == {"pose": 0, "camera": 1, "feature": 3, "observed_px": (5.0, 6.0), "residual_m": None,
                   "residual_px": None, "projected_line_px": None}
    full = dict(laser, residual_m=0.001, residual_px=0.4, projected_line_px=[[0, 1], [100, 2]])
    out = roundtrip("laser_residual", full)
    assert list(out) == ["pose", "camera", "feature", "observed_px", "residual_m", "residual_px",
                         "projected_line_px"]
    assert out["projected_line_px"] == ((0.0, 1.0), (100.0, 2.0))
    assert payload_error("laser_residual", {"pose": 0, "camera": 1, "feature": 3}) == "missing field `observed_px`"


HIST = {"bucket_edges_px": [1, 2, 5, 10], "counts": [3, 1, 0, 0, 2], "count": 6, "mean": 4.5, "max": 30.0}


def test_histogram_output_shape():
    out = roundtrip("histogram", HIST)
    assert list(out) == ["bucket_edges_px", "counts", "count", "mean", "max"]
    assert out["bucket_edges_px"] == (1.0, 2.0, 5.0, 10.0) and out["counts"] == (3, 1, 0, 0, 2)
    # Taken as given: neither the edges nor the sum of the counts is checked.
    odd = dict(HIST, bucket_edges_px=[0, 0, 0, 0], count=99)
    assert roundtrip("histogram", odd)["count"] == 99
    assert payload_error("histogram", {"count": 1}) == "missing field `bucket_edges_px`"
    assert payload_error("histogram", dict(HIST, counts=[1, 2])) == "expected sequence of length 5, got 2"


def test_feature_histogram_from_errors():
    out = _testing.feature_histogram([1.0, 2.0, 5.0, 10.0, 10.5, math.nan, 0.25])
    assert out == {"bucket_edges_px": (1.0, 2.0, 5.0, 10.0), "counts": (2, 1, 1, 1, 1), "count": 6,
                   "mean": 28.75 / 6, "max": 10.5}
    assert _testing.feature_histogram([]) == {"bucket_edges_px": (1.0, 2.0, 5.0, 10.0), "counts": (0, 0, 0, 0, 0),
                                              "count": 0, "mean": 0.0, "max": 0.0}
    inf = _testing.feature_histogram([math.inf])
    assert inf["counts"] == (0, 0, 0, 0, 1) and inf["mean"] == math.inf and inf["max"] == math.inf


def test_per_feature_residuals_output_shape():
    # Empty lists and absent histogram lists are left out.
    assert roundtrip("per_feature_residuals", {}) == {}
    assert roundtrip("per_feature_residuals", {"target": [], "laser": (), "target_hist_per_camera": None}) == {}
    out = roundtrip("per_feature_residuals", {"laser_hist_per_camera": [HIST], "target": [TARGET], "other": 1})
    assert list(out) == ["target", "laser_hist_per_camera"]
    assert out["target"][0]["projected_px"] is None
    assert type(out["target"]) is list and type(out["laser_hist_per_camera"]) is list
    # An empty histogram list is present, not absent.
    assert roundtrip("per_feature_residuals", {"target_hist_per_camera": []}) == {"target_hist_per_camera": []}
    assert payload_error("per_feature_residuals", {"target": None}) == (
        "unexpected type: 'None' is not an instance of 'Sequence'")


# ---------------------------------------------------------------------------------
# Image manifest

def test_manifest_round_trips():
    assert roundtrip("image_manifest", {"root": "images", "frames": []}) == {"root": "images", "frames": []}
    frame = {"pose": 0, "camera": 1, "path": "0.png"}
    assert roundtrip("frame_ref", frame) == frame
    roi = {"x": 10, "y": 20, "w": 640, "h": 480}
    out = roundtrip("frame_ref", dict(frame, kind="laser", roi=roi))
    assert out == dict(frame, roi=roi, kind="laser")
    assert list(out) == ["pose", "camera", "path", "roi", "kind"]
    assert roundtrip("frame_ref", dict(frame, kind="target")) == frame
    assert roundtrip("frame_ref", dict(frame, roi=None)) == frame
    assert roundtrip("frame_ref", dict(frame, kind={"laser": 0}))["kind"] == "laser"
    assert roundtrip("frame_ref", dict(frame, roi=dict(roi, w=4294967295)))["roi"]["w"] == 4294967295

    @dataclasses.dataclass
    class Manifest:
        root: str
        frames: list

    manifest = Manifest("data", [dict(frame, kind="laser", extra="ignored"), frame])
    assert roundtrip("image_manifest", manifest) == {"root": "data", "frames": [dict(frame, kind="laser"), frame]}


@dataclasses.dataclass(frozen=True)
class HashableFrame:
    pose: int
    camera: int
    path: str


@pytest.mark.parametrize(
    "kind, payload, message",
    [
        ("image_manifest", {"frames": []}, "missing field `root`"),
        ("image_manifest", {"root": "images"}, "missing field `frames`"),
        ("frame_ref", {"pose": 0, "camera": 1, "file": "0.png"}, "missing field `path`"),
        ("frame_ref", {"pose": 0, "camera": 1, "path": "0.png", "kind": "Laser"},
         "unknown variant `Laser`, expected `target` or `laser`"),
        ("frame_ref", {"pose": 0, "camera": -1, "path": "0.png"},
         "OverflowError: can't convert negative int to unsigned"),
        ("frame_ref", {"pose": 0, "camera": 1, "path": "0.png", "roi": {"x": 0, "y": 0, "w": 4294967296, "h": 1}},
         "OverflowError: out of range integral type conversion attempted"),
        ("frame_ref", {"pose": 0, "camera": 1, "path": "0.png", "roi": {"x": 0, "y": 0, "w": 1}},
         "missing field `h`"),
        ("frame_ref", {"pose": 0, "camera": 1, "path": b"0.png"},
         "unexpected type: 'bytes' object is not an instance of 'str'"),
        ("image_manifest", {"root": "images", "frames": [{"pose": 0, "camera": 1}]}, "missing field `path`"),
        # the frames are an ordered list
        ("image_manifest", {"root": "images", "frames": set()},
         "unexpected type: 'set' object is not an instance of 'Sequence'"),
        ("image_manifest", {"root": "images", "frames": frozenset([HashableFrame(pose=0, camera=1, path="0.png")])},
         "unexpected type: 'frozenset' object is not an instance of 'Sequence'"),
    ],
)
def test_manifest_read_errors(kind, payload, message):
    assert payload_error(kind, payload) == message


def test_manifest_path_must_be_str_and_valid_utf8():
    import pathlib

    message = payload_error("image_manifest", {"root": pathlib.Path("images"), "frames": []})
    assert message.startswith("unexpected type: '") and message.endswith("' object is not an instance of 'str'")
    assert _testing.manifest_with_root_bytes("größe".encode()) == {"root": "größe", "frames": []}
    with pytest.raises(RuntimeError, match="^failed to convert output to Python object: "
                                           "path contains invalid UTF-8 characters$"):
        _testing.manifest_with_root_bytes(b"bad\xff")
