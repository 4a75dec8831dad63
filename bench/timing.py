"""Wall-time helpers shared by the side-by-side benchmarks."""
import glob
import importlib.util
import os
import statistics
import sys
import time


def load_build(directory):
    """The _lumetra module of a build directory, loaded beside any other one (a module
    already imported under that name stays where it is)."""
    path = glob.glob(os.path.join(directory, "_lumetra.cpython*.so"))[0]
    spec = importlib.util.spec_from_file_location("_lumetra", path)
    module = importlib.util.module_from_spec(spec)
    saved = sys.modules.pop("_lumetra", None)
    spec.loader.exec_module(module)
    sys.modules.pop("_lumetra", None)
    if saved is not None:
        sys.modules["_lumetra"] = saved
    return module


def timed(fn, repeats):
    """Run fn `repeats` times; return the median wall time in seconds and the last result."""
    times, out = [], None
    for _ in range(repeats):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), out


def timed_in_turn(fns, repeats):
    """Calls every function once per repeat, in turn; the fastest time of each and its
    last result."""
    times = {name: [] for name in fns}
    outs = {}
    for _ in range(repeats):
        for name, fn in fns.items():
            t = time.perf_counter()
            outs[name] = fn()
            times[name].append(time.perf_counter() - t)
    return {name: (min(times[name]), outs[name]) for name in fns}
