"""Benchmark: run_planar_intrinsics against OpenCV's calibrateCamera, side by side.

One command runs the whole table (about ten minutes on a busy 8-core machine):

    LUMETRA_BUILD_DIR=build python3 bench/planar_intrinsics_opencv.py

Both libraries calibrate the same synthetic views in the same process, one call after
the other: a 9×6 target (30 mm squares) seen by an 800 px camera with Brown–Conrady
distortion, 0.5 px Gaussian noise on the pixels, from scratch, with the same model on
both sides (k1, k2, k3, p1, p2 free; lumetra's skew held at zero as OpenCV has none).

Reported, for 20, 100, 500 and 2000 views:
  * wall time of each (median of the repeats) and the ratio lumetra / OpenCV, with
    both on one thread and both on all cores, first on the machine as it is, then
    with 16 busy processes that this script starts and stops (--no-loaded skips them);
    the one-thread and all-core workers run in alternating rounds (--rounds, 3), so
    that their ratio compares the two settings under the same load;
  * peak memory that the call adds to the process, the returned object included, at
    500 and 2000 views (each in a fresh process; --no-memory skips it);
  * the final RMS reprojection error of both, and lumetra's iteration count.
The machine is shared: every phase prints the load average and the CPU use of the
whole machine that it ran under.

Thread settings. "one thread": the worker process gets OMP_NUM_THREADS=1 and calls
cv2.setNumThreads(1). "all cores": the worker gets neither OMP_NUM_THREADS nor
OMP_WAIT_POLICY (whatever the caller has set is removed), so lumetra runs as a user
would run it, and OpenCV keeps its default. If lumetra's worker pool ever takes its
thread count from somewhere else, change ONE_THREAD_ENV below.

Options: --sizes 20 100 (subset), --repeats-scale 0.5 (fewer repeats), --rounds 3,
--no-loaded, --no-memory, --no-time (memory only), --busy 16 (busy processes in the
loaded phase).

OpenCV is a benchmark-only dependency: `pip install opencv-python-headless`.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = (20, 100, 500, 2000)
MEMORY_SIZES = (500, 2000)
NOISE_PX = 0.5
SEED = 11
ONE_THREAD_ENV = {"OMP_NUM_THREADS": "1"}
CLEARED_ENV = ("OMP_NUM_THREADS", "OMP_WAIT_POLICY", "OMP_DYNAMIC", "GOMP_SPINCOUNT")
IMAGE_SIZE = (1280, 720)


# ---------------------------------------------------------------------------------
# Worker side: runs inside a fresh process with the thread setting already in place.

def import_libraries():
    sys.path.insert(0, os.path.join(HERE, "..", "examples"))
    if os.environ.get("LUMETRA_BUILD_DIR"):
        sys.path.insert(0, os.path.abspath(os.environ["LUMETRA_BUILD_DIR"]))
    import cv2
    import numpy as np
    import _lumetra
    import planar_synth
    return cv2, np, _lumetra, planar_synth


def make_views(np, planar_synth, num_views):
    target, views = planar_synth.make_scene(num_views=num_views, seed=SEED)
    rng = np.random.default_rng(SEED + 1)
    pixels = [px + rng.normal(0.0, NOISE_PX, px.shape) for _, _, px in views]
    return target, pixels


def lumetra_config(planar_synth):
    config = planar_synth.default_config(max_iters=100)
    config["init"]["fix_k3"] = False
    config["fix_camera"]["distortion"]["k3"] = False
    return config


def lumetra_rms(np, out):
    errors = np.array([r["error_px"] for r in out["per_feature_residuals"]["target"]])
    return float(np.sqrt(np.mean(errors ** 2)))


def repeats_for(num_views, scale):
    base = {20: 9, 100: 5, 500: 3}.get(num_views, 1)
    return max(1, int(round(base * scale)))


def worker_time(args):
    cv2, np, _lumetra, planar_synth = import_libraries()
    cv2.setNumThreads(1 if args.threads == "one" else -1)
    config = lumetra_config(planar_synth)
    for n in args.sizes:
        target, pixels = make_views(np, planar_synth, n)
        payload = planar_synth.to_payload(target, pixels)
        obj = [target.astype(np.float32)] * n
        img = [p.astype(np.float32).reshape(-1, 1, 2) for p in pixels]

        def call_lumetra():
            return _lumetra.run_planar_intrinsics(payload, config)

        def call_opencv():
            return cv2.calibrateCamera(obj, img, IMAGE_SIZE, None, None, flags=0)

        # One untimed call each for the small sizes: first-call costs are not the subject.
        if n <= 100:
            call_lumetra()
            call_opencv()
        t_l, t_o = [], []
        out_l = out_o = None
        for _ in range(repeats_for(n, args.repeats_scale)):
            # Interleaved, so that a change of the machine's load hits both alike.
            t = time.perf_counter()
            out_l = call_lumetra()
            t_l.append(time.perf_counter() - t)
            t = time.perf_counter()
            out_o = call_opencv()
            t_o.append(time.perf_counter() - t)
        print(json.dumps({"views": n, "lumetra_s": statistics.median(t_l), "opencv_s": statistics.median(t_o),
                          "repeats": len(t_l), "rms_lumetra": lumetra_rms(np, out_l),
                          "rms_opencv": float(out_o[0]), "iters": out_l["report"]["num_iters"]}), flush=True)


def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def worker_memory(args):
    """Peak resident memory that one call adds, the returned object included."""
    import gc
    cv2, np, _lumetra, planar_synth = import_libraries()
    n = args.sizes[0]
    target, pixels = make_views(np, planar_synth, n)
    if args.library == "lumetra":
        payload, config = planar_synth.to_payload(target, pixels), lumetra_config(planar_synth)
        call = lambda: _lumetra.run_planar_intrinsics(payload, config)  # noqa: E731
    else:
        obj = [target.astype(np.float32)] * n
        img = [p.astype(np.float32).reshape(-1, 1, 2) for p in pixels]
        call = lambda: cv2.calibrateCamera(obj, img, IMAGE_SIZE, None, None, flags=0)  # noqa: E731
    gc.collect()
    before = rss_kib("VmRSS")
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the peak (VmHWM) to the current resident size
        reset = True
    except OSError:
        reset = False  # the peak may then predate the call: reported as such
    out = call()
    peak = rss_kib("VmHWM")
    held = rss_kib("VmRSS")
    print(json.dumps({"views": n, "library": args.library, "peak_added_mib": (peak - before) / 1024,
                      "held_after_mib": (held - before) / 1024, "result_mib": deep_size(np, out) / 2**20,
                      "peak_reset": reset}), flush=True)


def deep_size(np, obj):
    """Bytes of the Python objects reachable from obj, each counted once."""
    seen, stack, total = set(), [obj], 0
    while stack:
        o = stack.pop()
        if id(o) in seen:
            continue
        seen.add(id(o))
        total += o.nbytes + sys.getsizeof(o) if isinstance(o, np.ndarray) else sys.getsizeof(o)
        if isinstance(o, dict):
            stack.extend(o.keys())
            stack.extend(o.values())
        elif isinstance(o, (list, tuple)):
            stack.extend(o)
    return total


# ---------------------------------------------------------------------------------
# Orchestrator side

def cpu_times():
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    idle = fields[3] + fields[4]
    return sum(fields), idle


class Phase:
    """The machine's load over a phase: load average at both ends, CPU use in between."""

    def __enter__(self):
        self.load0 = os.getloadavg()[0]
        self.cpu0 = cpu_times()
        self.t0 = time.time()
        return self

    def __exit__(self, *exc):
        total, idle = cpu_times()
        busy = 1.0 - (idle - self.cpu0[1]) / max(total - self.cpu0[0], 1)
        self.summary = (f"load average {self.load0:.1f} → {os.getloadavg()[0]:.1f}, "
                        f"machine CPU busy {100 * busy:.0f}% of {os.cpu_count()} cores, {time.time() - self.t0:.0f} s")
        return False


def worker_env(threads):
    env = {k: v for k, v in os.environ.items() if k not in CLEARED_ENV}
    if threads == "one":
        env.update(ONE_THREAD_ENV)
    return env


def run_worker(args, extra, threads):
    cmd = [sys.executable, os.path.abspath(__file__), "--worker"] + extra
    proc = subprocess.run(cmd, env=worker_env(threads), capture_output=True, text=True)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        raise SystemExit(f"worker failed: {' '.join(cmd)}")
    return [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]


def start_busy(count):
    # Plain spinning interpreters: each keeps one core busy until it is killed.
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]


def stop_busy(procs):
    for p in procs:
        p.kill()
    for p in procs:
        p.wait()


def time_table(args, loaded):
    """Rounds of one worker per thread setting, the order alternating (one, all, all,
    one, ...) so that a drift of the machine's load between the two settings cancels
    out; each time is the median over the rounds of the workers' medians."""
    runs = {}
    with Phase() as phase:
        for round_index in range(args.rounds):
            order = ("one", "all") if round_index % 2 == 0 else ("all", "one")
            for threads in order:
                extra = ["--mode", "time", "--threads", threads, "--repeats-scale", str(args.repeats_scale),
                         "--sizes"] + [str(n) for n in args.sizes]
                for r in run_worker(args, extra, threads):
                    runs.setdefault((threads, r["views"]), []).append(r)
    print(f"  [{'loaded' if loaded else 'as is'}, {args.rounds} rounds of one thread and all cores] "
          f"{phase.summary}", flush=True)
    rows = {}
    for key, rs in runs.items():
        row = dict(rs[-1])
        row["lumetra_s"] = statistics.median(r["lumetra_s"] for r in rs)
        row["opencv_s"] = statistics.median(r["opencv_s"] for r in rs)
        row["repeats"] = sum(r["repeats"] for r in rs)
        rows[key] = row
    return rows


def print_time_table(title, rows, sizes):
    print(f"\n{title}")
    print(f"{'views':>6} | {'threads':>7} | {'lumetra ms':>10} | {'OpenCV ms':>10} | {'lumetra/OpenCV':>14} | "
          f"{'RMS lumetra':>12} | {'RMS OpenCV':>12} | {'|ΔRMS| px':>9} | iters | reps")
    for n in sizes:
        for threads in ("one", "all"):
            r = rows.get((threads, n))
            if r is None:
                continue
            print(f"{n:>6} | {threads:>7} | {1e3 * r['lumetra_s']:>10.1f} | {1e3 * r['opencv_s']:>10.1f} | "
                  f"{r['lumetra_s'] / r['opencv_s']:>14.2f} | {r['rms_lumetra']:>12.6f} | {r['rms_opencv']:>12.6f} | "
                  f"{abs(r['rms_lumetra'] - r['rms_opencv']):>9.1e} | {r['iters']:>5} | {r['repeats']:>4}")
    for n in sizes:
        one, all_ = rows.get(("one", n)), rows.get(("all", n))
        if one and all_:
            print(f"{n:>6} views: lumetra all cores / one thread = {all_['lumetra_s'] / one['lumetra_s']:.2f}, "
                  f"OpenCV all cores / one thread = {all_['opencv_s'] / one['opencv_s']:.2f}")


def memory_table(args):
    sizes = [n for n in MEMORY_SIZES if n in args.sizes]
    if not sizes:
        return
    print("\npeak memory added by one call (fresh process each, default threads), MiB")
    print(f"{'views':>6} | {'lumetra peak':>12} | {'lumetra held':>12} | {'its result':>10} | "
          f"{'OpenCV peak':>11} | {'OpenCV held':>11} | {'its result':>10}")
    for n in sizes:
        got = {}
        for library in ("lumetra", "opencv"):
            (r,) = run_worker(args, ["--mode", "memory", "--library", library, "--sizes", str(n)], "all")
            got[library] = r
        mark = "" if all(r["peak_reset"] for r in got.values()) else "   (peak not resettable: upper bound)"
        lu, cv = got["lumetra"], got["opencv"]
        print(f"{n:>6} | {lu['peak_added_mib']:>12.1f} | {lu['held_after_mib']:>12.1f} | {lu['result_mib']:>10.1f} | "
              f"{cv['peak_added_mib']:>11.1f} | {cv['held_after_mib']:>11.1f} | {cv['result_mib']:>10.1f}{mark}")
    print("(peak: highest resident size during the call over the size before it; held: resident after the call\n"
          " with the result kept, freed memory the allocator keeps included; result: the returned objects alone)")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=list(SIZES))
    ap.add_argument("--repeats-scale", type=float, default=1.0)
    ap.add_argument("--no-loaded", action="store_true")
    ap.add_argument("--no-memory", action="store_true")
    ap.add_argument("--no-time", action="store_true")
    ap.add_argument("--busy", type=int, default=16)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--mode", choices=("time", "memory"), default="time", help=argparse.SUPPRESS)
    ap.add_argument("--threads", choices=("one", "all"), default="all", help=argparse.SUPPRESS)
    ap.add_argument("--library", choices=("lumetra", "opencv"), default="lumetra", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.worker:
        (worker_time if args.mode == "time" else worker_memory)(args)
        return

    cv2, _, _lumetra, _ = import_libraries()
    print(f"lumetra {_lumetra.library_version()}, OpenCV {cv2.__version__}, {os.cpu_count()} CPUs; "
          f"{NOISE_PX} px noise, k1 k2 k3 p1 p2 free; times are medians, ratio < 1 means lumetra is faster")
    if not args.no_time:
        rows = time_table(args, loaded=False)
        print_time_table("machine as it is", rows, args.sizes)
    if not args.no_time and not args.no_loaded:
        busy = start_busy(args.busy)
        try:
            time.sleep(2.0)  # let the load settle in
            rows = time_table(args, loaded=True)
        finally:
            stop_busy(busy)
        print_time_table(f"with {args.busy} busy processes started by this script", rows, args.sizes)
    if not args.no_memory:
        memory_table(args)


if __name__ == "__main__":
    main()
