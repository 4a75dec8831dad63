"""Wall-time helpers shared by the side-by-side benchmarks."""
import statistics
import time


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
