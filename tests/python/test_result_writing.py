"""Writing results: lean objects, and the cyclic garbage collector left out of it.

Values that repeat across the records of a result (a residual's view index and target
point) are one shared object each. A result holds no cycles: its tuples of numbers and its dicts of numbers and such
tuples are never tracked by the collector, and no collection runs while a result is
written. The collector's state is the caller's before and after every call, also when
a write fails midway or a call runs inside another.
"""
import gc

import pytest

import _lumetra
import _lumetra_testing as t
from planar_synth import noisy_dataset


@pytest.fixture
def collections_seen():
    """Generations of the collections that start while the fixture is active, with the
    young generation's threshold low enough that any write of a few hundred objects
    would set one off."""
    seen = []

    def callback(phase, info):
        if phase == "start":
            seen.append(info["generation"])

    threshold = gc.get_threshold()
    gc.collect()
    gc.set_threshold(50, *threshold[1:])
    gc.callbacks.append(callback)
    try:
        yield seen
    finally:
        gc.callbacks.remove(callback)
        gc.set_threshold(*threshold)


def test_no_collection_while_writing_and_nothing_left_to_scan(collections_seen):
    out = t.target_residuals(5000)
    assert collections_seen == []
    assert gc.isenabled()
    target = out["target"]
    assert len(target) == 5000
    # The records and their tuples are not tracked (the list itself must be: it is
    # mutable, and the caller may put anything into it).
    for r in (target[0], target[1], target[4999]):
        assert not gc.is_tracked(r)
        assert not gc.is_tracked(r["target_xyz_m"]) and not gc.is_tracked(r["observed_px"])
    assert target[0]["projected_px"] is None and not gc.is_tracked(target[1]["projected_px"])
    assert gc.is_tracked(target)
    # Tracked objects the caller adds are collected as usual.
    target[0]["loop"] = target
    assert gc.is_tracked(target[0])


def test_the_callers_collector_state_stays_as_it_was():
    gc.disable()
    try:
        t.target_residuals(100)
        assert not gc.isenabled()
    finally:
        gc.enable()
    t.target_residuals(100)
    assert gc.isenabled()


def test_a_failed_write_gives_the_collector_back():
    with pytest.raises(RuntimeError, match="^failed to convert output to Python object: "):
        t.manifest_with_root_bytes(b"bad\xff")
    assert gc.isenabled()


class CalibratingFloat:
    """A number whose conversion runs a whole calibration first: a call inside a call."""

    def __init__(self, value, inner):
        self.value, self.inner, self.result = value, inner, None

    def __float__(self):
        if self.result is None:
            self.result = _lumetra.run_planar_intrinsics(self.inner)
            assert gc.isenabled()
        return self.value


def test_a_calibration_inside_a_calibration_leaves_the_collector_enabled():
    outer = noisy_dataset(num_views=4, seed=2)
    nested = CalibratingFloat(outer["views"][0]["obs"]["points_2d"][0][0], noisy_dataset(num_views=4, seed=3))
    outer["views"][0]["obs"]["points_2d"][0][0] = nested
    out = _lumetra.run_planar_intrinsics(outer)
    assert nested.result is not None and gc.isenabled()
    assert not gc.is_tracked(out["per_feature_residuals"]["target"][0])


def test_repeated_view_indices_and_target_points_are_shared():
    target = t.target_residuals(600 * 54)["target"]
    a, b = target[300 * 54], target[300 * 54 + 1]
    assert a["pose"] == b["pose"] == 300 and a["pose"] is b["pose"]
    first, again = target[7], target[400 * 54 + 7]
    assert first["target_xyz_m"] == again["target_xyz_m"] == (0.21, 0.0, 0.0)
    assert first["target_xyz_m"] is again["target_xyz_m"]
    # Values that differ are their own objects, and measured pixels are never shared.
    assert target[8]["target_xyz_m"] == (0.24, 0.0, 0.0)
    assert a["observed_px"] is not b["observed_px"]
    # Nothing is shared between two writes.
    assert t.target_residuals(1)["target"][0]["target_xyz_m"] is not target[0]["target_xyz_m"]
