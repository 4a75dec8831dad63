"""Benchmark: run_planar_intrinsics under the caller's iteration cap, each cap against the
default cap (50) side by side in one process.

A cap keeps its meaning: a refinement whose data need more iterations than `max_iters`
returns that capped refinement (report.num_iters equal to the cap, one run printed at
verbosity 2), and a lower cap is never slower than a higher one. Only a refinement still
going after 50 iterations (the default cap) shows its start to be weak and is started
again from a refined start.

Data sets:
  sound  200 views of the examples' camera (planar_synth.TRUTH, fx 800, 9×6 grid),
         random poses, 0.3 px: a sound closed-form start, about six iterations to settle
  wrist  15 views of a robot turning its wrist (examples/station_layouts.py, exact
         pixels): a weak closed form, whose start is refined before the refinement
         runs (pipeline/camera_start.hpp), so that every cap returns the camera
  rational  10 views of a wide-angle lens with rational distortion
         (bench/planar_rational_opencv.py's camera, 0.3 px), distortion_model
         "rational8": a refinement that settles is checked against Brown–Conrady

For each data set and cap (1, 3, 10, 50, 100), in alternating rounds so that a change of
the machine's load hits every cap alike: the median wall time over the rounds, its ratio
to the default cap's, report.num_iters, the number of runs printed at verbosity 2 (a
separate call, whose stdout is counted), and the fx error against the truth.

    LUMETRA_BUILD_DIR=build .venv/bin/python bench/caller_cap.py [--rounds 7]
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
if os.environ.get("LUMETRA_BUILD_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["LUMETRA_BUILD_DIR"]))

import _lumetra  # noqa: E402
import planar_synth as ps  # noqa: E402
from station_layouts import wrist_layout  # noqa: E402

CAPS = (1, 3, 10, 50, 100)
DEFAULT_CAP = 50


def sound_views():
    return ps.noisy_dataset(200, 0.3, seed=5)


def wrist_views(seed=4):
    target = ps.grid()
    centre = target.mean(axis=0)
    rng = np.random.default_rng(seed)
    for _ in range(500):
        pixels = [ps.project(ps.TRUTH, r, t, target) for r, t in wrist_layout(15, rng, centre, 0.6)]
        if all(np.all((p > 0) & (p < (1280, 720))) for p in pixels):
            return ps.to_payload(target, pixels)
    raise RuntimeError("no wrist layout inside the image")


def rational_views():
    cam = {**ps.WIDE, "k1": 0.1, "k2": -0.02, "k4": 0.4, "k5": 0.05, "k6": 0.0}
    target, views = ps.make_wide_scene(10, seed=3, cam=cam)
    rng = np.random.default_rng(4)
    return ps.to_payload(target, [px + rng.normal(0.0, 0.3, px.shape) for _, _, px in views]), cam


def config(cap, model, verbosity=0):
    out = ps.default_config(max_iters=cap, verbosity=verbosity)
    out["distortion_model"] = model
    return out


def printed_runs(payload, cap, model):
    """Runs printed at verbosity 2 (lines of iteration 0), from the process's stdout."""
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile(mode="w+b") as sink:
        os.dup2(sink.fileno(), 1)
        try:
            _lumetra.run_planar_intrinsics(payload, config(cap, model, verbosity=2))
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        sink.seek(0)
        return sum(line.startswith(b"nlls lm iter=0 ") for line in sink.read().splitlines())


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    print(f"lumetra {_lumetra.library_version()}, {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; "
          f"{args.rounds} rounds")
    rational, rational_truth = rational_views()
    for name, payload, model, truth in (("sound", sound_views(), "brown_conrady5", ps.TRUTH),
                                        ("wrist", wrist_views(), "brown_conrady5", ps.TRUTH),
                                        ("rational", rational, "rational8", rational_truth)):
        times = {cap: [] for cap in CAPS}
        out = {}
        for r in range(args.rounds):
            for cap in (CAPS if r % 2 == 0 else CAPS[::-1]):
                start = time.perf_counter()
                out[cap] = _lumetra.run_planar_intrinsics(payload, config(cap, model))
                times[cap].append(time.perf_counter() - start)
        reference = statistics.median(times[DEFAULT_CAP])
        print(f"\n{name}: {len(payload['views'])} views, {model}")
        print(f"  {'max_iters':>9} {'ms':>8} {'/ cap 50':>9} {'num_iters':>9} {'printed':>8} {'fx %':>9}")
        for cap in CAPS:
            ms = statistics.median(times[cap])
            fx = out[cap]["params"]["camera"]["intrinsics"]["fx"]
            print(f"  {cap:>9} {1e3 * ms:>8.1f} {ms / reference:>9.2f} {out[cap]['report']['num_iters']:>9} "
                  f"{printed_runs(payload, cap, model):>8} {100 * abs(fx / truth['fx'] - 1):>9.3g}")


if __name__ == "__main__":
    main()
