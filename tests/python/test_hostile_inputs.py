"""Hostile numbers and lengths through `run_planar_intrinsics`: numbers that are not
Python floats, objects whose float conversion or length lies or fails. Each ends the
call with a TypeError or ValueError and a clear text, never with the panic exception
or a MemoryError, and never reaches a calibration."""
import copy
import decimal
import math

import numpy as np
import pytest

import _lumetra
from hostile import FloatLike, Lying
from planar_synth import default_config, make_scene, to_payload

run = _lumetra.run_planar_intrinsics
D = decimal.Decimal
NON_FINITE = "{}: non-finite float ({}); inputs must contain only finite values"


@pytest.fixture(scope="module")
def dataset():
    target, views = make_scene(num_views=4, seed=5)
    return to_payload(target, [px for _, _, px in views])


def obs(payload, view):
    return payload["views"][view]["obs"]


def set_pixel(view, point, axis, value):
    def change(payload, config):
        obs(payload, view)["points_2d"][point][axis] = value
    return change


def set_point(view, point, axis, value):
    def change(payload, config):
        obs(payload, view)["points_3d"][point][axis] = value
    return change


def set_weights(view, last):
    def change(payload, config):
        n = len(obs(payload, view)["points_3d"])
        obs(payload, view)["weights"] = [D(1)] * (n - 1) + [last]
    return change


def set_huber_scale(value):
    def change(payload, config):
        config["solver"]["robust_loss"] = {"Huber": {"scale": value}}
    return change


def wrap_points_2d(view, length):
    def change(payload, config):
        o = obs(payload, view)
        o["points_2d"] = Lying(o["points_2d"], length)
    return change


def wrap_views(length):
    def change(payload, config):
        payload["views"] = Lying(payload["views"], length)
    return change


def replace_points_2d(view, value):
    def change(payload, config):
        obs(payload, view)["points_2d"] = value
    return change


INVALID_INPUT = "invalid input payload: {}"

CASES = [
    # numbers that are not Python floats, read into doubles
    ("numpy float32 NaN pixel", set_pixel(0, 3, 1, np.float32("nan")),
     ValueError, NON_FINITE.format("input.views[0].obs.points_2d[3][1]", "NaN")),
    ("numpy float64 inf point", set_point(2, 0, 0, np.float64("inf")),
     ValueError, NON_FINITE.format("input.views[2].obs.points_3d[0][0]", "inf")),
    ("numpy 0-d array", set_pixel(1, 7, 0, np.array(-np.inf)),
     ValueError, NON_FINITE.format("input.views[1].obs.points_2d[7][0]", "-inf")),
    ("Decimal NaN weight", set_weights(1, D("NaN")),
     ValueError, NON_FINITE.format("input.views[1].obs.weights[53]", "NaN")),
    ("Decimal -Infinity pixel", set_pixel(3, 53, 0, D("-Infinity")),
     ValueError, NON_FINITE.format("input.views[3].obs.points_2d[53][0]", "-inf")),
    ("__float__ returning inf", set_point(0, 5, 2, FloatLike(math.inf)),
     ValueError, NON_FINITE.format("input.views[0].obs.points_3d[5][2]", "inf")),
    ("__float__ returning NaN in config", set_huber_scale(FloatLike(math.nan)),
     ValueError, NON_FINITE.format("config.solver.robust_loss.Huber.scale", "NaN")),
    ("Decimal sNaN", set_pixel(0, 0, 0, D("sNaN")),
     TypeError, INVALID_INPUT.format("ValueError: cannot convert signaling NaN to float")),
    ("__float__ returning a str", set_pixel(0, 0, 0, FloatLike("1.0")),
     TypeError, INVALID_INPUT.format("TypeError: FloatLike.__float__ returned non-float (type str)")),
    ("numpy array for a list", replace_points_2d(0, np.zeros((54, 2))),
     TypeError, INVALID_INPUT.format("unexpected type: 'ndarray' object is not an instance of 'Sequence'")),
    # lengths the caller reports
    ("views __len__ 2**61", wrap_views(2**61),
     TypeError, INVALID_INPUT.format("IndexError: list index out of range")),
    ("points __len__ 2**40", wrap_points_2d(2, 2**40),
     TypeError, INVALID_INPUT.format("IndexError: list index out of range")),
    ("points __len__ 2**63", wrap_points_2d(2, 2**63),
     TypeError, INVALID_INPUT.format("OverflowError: cannot fit 'int' into an index-sized integer")),
    ("points __len__ -1", wrap_points_2d(2, -1),
     TypeError, INVALID_INPUT.format("ValueError: __len__() should return >= 0")),
    ("points __len__ raising", wrap_points_2d(2, LookupError("length unknown")),
     TypeError, INVALID_INPUT.format("LookupError: length unknown")),
    ("points __len__ too short", wrap_points_2d(1, 10),
     TypeError, INVALID_INPUT.format("3D / 2D point counts must match: 54 vs 10")),
]


@pytest.mark.parametrize("change, error, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_hostile_numbers_and_lengths(dataset, change, error, message):
    payload, config = copy.deepcopy(dataset), default_config()
    change(payload, config)
    try:
        run(payload, config)
    except BaseException as e:  # noqa: B902 - a panic or MemoryError must fail here too
        assert type(e) is error, f"{type(e).__qualname__}: {e}"
        assert str(e) == message
    else:
        pytest.fail("the call succeeded")


def test_the_untouched_dataset_calibrates(dataset):
    # The table's payloads differ from a good one only by their hostile value.
    assert run(copy.deepcopy(dataset), default_config())["mean_reproj_error"] < 1e-6
