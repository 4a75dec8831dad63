"""Wall-time helper shared by the side-by-side benchmarks."""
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
