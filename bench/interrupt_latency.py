"""Benchmark: how soon a long call ends after Ctrl-C.

Each measurement starts a fresh interpreter that builds its payload, says so and makes
one call; after a delay this script sends SIGINT, as a terminal would, and the child
notes the monotonic clock (the same clock in both processes) where KeyboardInterrupt
reaches it. The latency is that time less the time of sending: the longest stretch of
work between two looks at pending signals, the unwinding, and the release of what the
call had built. The delays are spread over the call (a tenth of its uninterrupted
length to nine tenths), so that the signal lands in every part of it: reading the
payload, initialisation, solver iterations, writing the result. A signal that comes
after the call has ended is counted apart.

    endless init   run_planar_intrinsics, 6 views of 54 points, closed-form
                   initialisation passes without end (signals 0.1 s to 1 s in)
    planar         run_planar_intrinsics, 600 views of 600 points, Huber loss
    rig            run_rig_extrinsics, 4 cameras, 200 views of 300 points, intrinsics
                   refined in the rig
    scheimpflug    run_scheimpflug_intrinsics, 120 views of 300 points, its default
                   configuration
    write          writing 2 000 000 target residuals (the test module's
                   target_residuals: a C++ loop that builds them, then the writing)

Wall-clock figures: run it on an otherwise idle machine. The tests never assert any of
this; they only check that the call ends.

    LUMETRA_BUILD_DIR=build python3 bench/interrupt_latency.py [--signals 10] [--case planar rig] [--one-thread] [--each]
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "examples")

CASES = ["endless init", "planar", "rig", "scheimpflug", "write"]

CHILD = textwrap.dedent("""
    import signal, sys, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import _lumetra, _lumetra_testing
    import planar_synth, rig_synth, scheimpflug_synth, synthetic

    case = sys.argv[1]
    if case == "endless init":
        dataset = planar_synth.noisy_dataset(num_views=6, noise_px=0.2, seed=3)
        config = planar_synth.default_config()
        config["init"]["init_iterations"] = 2**63
        call = lambda: _lumetra.run_planar_intrinsics(dataset, config)
    elif case == "planar":
        dataset = synthetic.planar_dataset(planar_synth.TRUTH, num_views=600, cols=30, rows=20, noise_px=0.3)
        config = planar_synth.default_config(max_iters=200, robust_loss={"Huber": {"scale": 1.0}})
        call = lambda: _lumetra.run_planar_intrinsics(dataset, config)
    elif case == "rig":
        payload, _, _ = rig_synth.make_rig(num_cameras=4, num_views=200, cols=20, rows=15)
        config = rig_synth.default_config(refine_intrinsics=True, max_iters=200)
        call = lambda: _lumetra.run_rig_extrinsics(payload, config)
    elif case == "scheimpflug":
        dataset = synthetic.planar_dataset(scheimpflug_synth.TRUTH, num_views=120, cols=20, rows=15, noise_px=0.3,
                                           projection=scheimpflug_synth.project)
        config = scheimpflug_synth.default_config()
        call = lambda: _lumetra.run_scheimpflug_intrinsics(dataset, config)
    else:
        call = lambda: _lumetra_testing.target_residuals(2_000_000)

    print("calling", flush=True)
    start = time.monotonic()
    try:
        call()
        print("finished", time.monotonic(), time.monotonic() - start, flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
""")


def start_child(case, env):
    return subprocess.Popen([sys.executable, "-c", CHILD, case], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(child):
    out, err = child.communicate(timeout=600)
    if child.returncode not in (0, -signal.SIGINT) and "KeyboardInterrupt" not in err:
        raise RuntimeError(f"child failed ({child.returncode}):\n{err}")
    return out


def call_length(case, env):
    """Seconds of one uninterrupted call."""
    child = start_child(case, env)
    assert child.stdout.readline().strip() == "calling"
    words = finish(child).split()
    assert words[0] == "finished", words
    return float(words[2])


def measure(case, delay, env):
    """(latency in seconds, or None when the call ended before the signal)."""
    child = start_child(case, env)
    try:
        assert child.stdout.readline().strip() == "calling"
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        words = finish(child).split()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return float(words[1]) - sent if words and words[0] == "interrupted" else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--signals", type=int, default=10, help="signals per case")
    parser.add_argument("--case", nargs="+", choices=CASES, default=CASES)
    parser.add_argument("--one-thread", action="store_true", help="the calls on one thread (OMP_NUM_THREADS=1)")
    parser.add_argument("--each", action="store_true", help="every signal's delay and latency as well")
    args = parser.parse_args()

    env = dict(os.environ)
    build = env.get("LUMETRA_BUILD_DIR")
    env["PYTHONPATH"] = os.pathsep.join(p for p in (EXAMPLES, build and os.path.abspath(build), env.get("PYTHONPATH")) if p)
    if args.one_thread:
        env["OMP_NUM_THREADS"] = "1"
    else:
        env.pop("OMP_NUM_THREADS", None)

    print(f"{'case':<14}{'call (s)':>10}{'signals':>9}{'after end':>11}"
          f"{'median (s)':>12}{'90% (s)':>10}{'max (s)':>10}")
    for case in args.case:
        length = None if case == "endless init" else call_length(case, env)
        span = 1.0 if length is None else length
        first = 0.1 if length is None else 0.1 * span
        step = (0.9 * span - first) / max(args.signals - 1, 1)
        latencies, late = [], 0
        for k in range(args.signals):
            delay = first + k * step
            latency = measure(case, delay, env)
            if args.each:
                shown = "after the end" if latency is None else f"{latency:.4f} s"
                print(f"  {case}: signal {delay:.3f} s in, {shown}", flush=True)
            if latency is None:
                late += 1
            else:
                latencies.append(latency)
        if latencies:
            ordered = sorted(latencies)
            p90 = ordered[min(len(ordered) - 1, int(0.9 * len(ordered)))]
            figures = f"{statistics.median(ordered):>12.4f}{p90:>10.4f}{ordered[-1]:>10.4f}"
        else:
            figures = f"{'-':>12}{'-':>10}{'-':>10}"
        shown = "endless" if length is None else f"{length:.2f}"
        print(f"{case:<14}{shown:>10}{args.signals:>9}{late:>11}{figures}", flush=True)


if __name__ == "__main__":
    main()
