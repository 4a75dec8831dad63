"""lumetra: camera calibration from plain Python data.

Each calibration takes its observations as an input payload and, optionally, a
configuration payload, built from dicts, lists, tuples, numbers, strings and None, and
returns its export as a dict. A configuration, when given, spells out its keys (all but
the few that have defaults of their own). Sequences are Python sequences: lists or
tuples (numpy arrays via .tolist()). Every key of the payloads, with its default, units
and frame: docs/payloads.md in the lumetra sources.
"""
from typing import Any

__all__ = [
    "run_planar_intrinsics",
    "run_single_cam_handeye",
    "run_rig_extrinsics",
    "run_rig_handeye",
    "run_laserline_device",
    "run_scheimpflug_intrinsics",
    "run_rig_laserline_device",
    "run_rig_handeye_laserline",
    "pixel_to_gripper_point",
    "library_version",
]

def run_planar_intrinsics(input: dict[str, Any], config: dict[str, Any] | None = None) -> dict[str, Any]:
    """Run planar intrinsics calibration."""

def run_single_cam_handeye(input: dict[str, Any], config: dict[str, Any] | None = None) -> dict[str, Any]:
    """Run single-camera hand-eye calibration."""

def run_rig_extrinsics(input: dict[str, Any], config: dict[str, Any] | None = None) -> dict[str, Any]:
    """Run multi-camera rig extrinsics calibration."""

def run_rig_handeye(input: dict[str, Any], config: dict[str, Any] | None = None) -> dict[str, Any]:
    """Run multi-camera rig hand-eye calibration."""

def run_laserline_device(input: list[dict[str, Any]], config: dict[str, Any] | None = None) -> dict[str, Any]:
    """Run laserline device calibration."""

def run_scheimpflug_intrinsics(input: dict[str, Any], config: dict[str, Any] | None = None) -> dict[str, Any]:
    """Run planar Scheimpflug intrinsics calibration."""

def run_rig_laserline_device(input: dict[str, Any], config: dict[str, Any] | None = None) -> dict[str, Any]:
    """Run rig laserline device calibration."""

def run_rig_handeye_laserline(input: dict[str, Any], config: dict[str, Any] | None = None) -> dict[str, Any]:
    """Run joint rig hand-eye + laserline calibration."""

def pixel_to_gripper_point(
    cam_idx: int,
    pixel: list[float] | tuple[float, float],
    rig_cal: dict[str, Any],
    laser_planes_rig: list[dict[str, Any]],
    base_se3_gripper: dict[str, Any] | None = None,
) -> list[float]:
    """Map a laser pixel in a rig camera to a 3D point in the robot gripper frame."""

def library_version() -> str:
    """Return the version of the native library embedded in this extension module."""
