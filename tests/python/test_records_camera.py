"""Payload forms of the camera records: Camera, BrownConrady5, FxFyCxCySkew, ScheimpflugParams."""
import collections
import dataclasses

import pytest

_testing = pytest.importorskip("_lumetra_testing")


def roundtrip(kind, payload):
    return _testing.roundtrip(kind, payload)


BC = {"k1": -0.2, "k2": 0.05, "k3": 0.0, "p1": 0.001, "p2": -0.002, "iters": 8}
K = {"fx": 800.0, "fy": 780.0, "cx": 320.0, "cy": 240.0, "skew": 0.0}


def camera(**override):
    cam = {"proj": None, "dist": dict(BC), "sensor": None, "k": dict(K), "_phantom": None}
    cam.update(override)
    return cam


def test_records_round_trip_in_key_order():
    out = roundtrip("camera", camera())
    assert out == camera()
    assert list(out) == ["proj", "dist", "sensor", "k", "_phantom"]
    assert list(out["dist"]) == ["k1", "k2", "k3", "p1", "p2", "iters"]
    assert list(out["k"]) == ["fx", "fy", "cx", "cy", "skew"]
    assert type(out["dist"]["iters"]) is int and type(out["k"]["skew"]) is float
    # Integers are accepted for floats and written back as floats.
    k = roundtrip("intrinsics", {"fx": 1, "fy": 2, "cx": 3, "cy": 4, "skew": 0})
    assert k == {"fx": 1.0, "fy": 2.0, "cx": 3.0, "cy": 4.0, "skew": 0.0}
    assert all(type(v) is float for v in k.values())
    # iters 0 is a valid cap (it means 20 Newton steps) and is written as 0.
    assert roundtrip("brown_conrady5", dict(BC, iters=0))["iters"] == 0
    assert roundtrip("cameras", (camera(), camera())) == [camera(), camera()]


def test_unknown_keys_are_ignored_and_other_containers_accepted():
    assert roundtrip("camera", camera(extra=[1, 2])) == camera()
    assert roundtrip("intrinsics", dict(K, note="x")) == K

    @dataclasses.dataclass
    class Intrinsics:
        fx: float
        fy: float
        cx: float
        cy: float
        skew: float

    assert roundtrip("intrinsics", Intrinsics(**K)) == K
    assert roundtrip("camera", collections.OrderedDict(camera())) == camera()


def test_scheimpflug_aliases():
    assert roundtrip("scheimpflug", {"tau_x": 0.01, "tilt_y": 0.0}) == {"tilt_x": 0.01, "tilt_y": 0.0}
    assert roundtrip("scheimpflug", {"tau_x": 0.01, "tau_y": -0.02}) == {"tilt_x": 0.01, "tilt_y": -0.02}


@pytest.mark.parametrize(
    "kind, payload, message",
    [
        ("camera", {k: v for k, v in camera().items() if k != "_phantom"}, "missing field `_phantom`"),
        ("camera", {"k": K, "dist": BC}, "missing field `proj`"),
        ("camera", {"proj": None, "sensor": None, "k": K, "_phantom": None}, "missing field `dist`"),
        ("camera", {"proj": None, "dist": BC, "k": K, "_phantom": None}, "missing field `sensor`"),
        ("camera", {"proj": None, "dist": BC, "sensor": None, "_phantom": None}, "missing field `k`"),
        ("camera", camera(proj="pinhole"), "expected None"),
        ("camera", camera(sensor={}), "expected None"),
        ("camera", camera(_phantom=0), "expected None"),
        ("camera", camera(dist={k: v for k, v in BC.items() if k != "k1"}), "missing field `k1`"),
        ("brown_conrady5", {"k1": 0.0, "k2": 0.0, "k3": 0.0, "p1": 0.0, "p2": 0.0}, "missing field `iters`"),
        ("brown_conrady5", {}, "missing field `k1`"),
        ("intrinsics", {"fx": 1.0, "fy": 1.0, "cx": 0.0, "cy": 0.0}, "missing field `skew`"),
        ("intrinsics", {}, "missing field `fx`"),
        ("scheimpflug", {"tilt_y": 0.0}, "missing field `tilt_x`"),
        ("scheimpflug", {"tau_x": 0.0}, "missing field `tilt_y`"),
        ("scheimpflug", {"tilt_x": 0.0, "tau_x": 0.1, "tilt_y": 0.0}, "duplicate field `tilt_x`"),
        ("scheimpflug", {"tilt_x": 0.0, "tilt_y": 0.0, "tau_y": 0.1}, "duplicate field `tilt_y`"),
    ],
)
def test_payload_errors(kind, payload, message):
    with pytest.raises(TypeError) as info:
        roundtrip(kind, payload)
    assert str(info.value) == f"invalid input payload: {message}"


def test_iters_must_fit_u32():
    with pytest.raises(TypeError) as info:
        roundtrip("brown_conrady5", dict(BC, iters=2**32))
    assert str(info.value).startswith("invalid input payload: ")
    with pytest.raises(TypeError):
        roundtrip("brown_conrady5", dict(BC, iters=-1))
