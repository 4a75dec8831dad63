"""A long call gives way to Ctrl-C: SIGINT during a calibration ends it with
KeyboardInterrupt soon after the signal, and the module works normally afterwards.

The call holds the interpreter lock throughout, so no Python thread of the same
process could send the signal while it runs: the test runs the calls in a child
interpreter and sends SIGINT from here, as a terminal would, and then lets the child
send it to itself from a timer (signal.setitimer). A call that ignored the signal
shows as a timeout instead of hanging the test run."""
import os
import select
import signal
import subprocess
import sys
import textwrap
import time

# The synthetic scenes (planar_synth) live in examples/.
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")

CHILD = textwrap.dedent("""
    import _lumetra
    from planar_synth import default_config, noisy_dataset

    dataset = noisy_dataset(num_views=6, noise_px=0.2, seed=3)
    config = default_config()
    # Closed-form passes without end: only an interrupt stops this call.
    config["init"]["init_iterations"] = 2**63
    print("calling", flush=True)
    try:
        _lumetra.run_planar_intrinsics(dataset, config)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    else:
        print("finished", flush=True)
    # The interrupted call left nothing behind: the next call calibrates as usual.
    out = _lumetra.run_planar_intrinsics(dataset)
    print("after", out["kind"], flush=True)

    # The process interrupts itself: a timer whose handler sends SIGINT 0.3 s in.
    import os, signal, time
    signal.signal(signal.SIGALRM, lambda *_: os.kill(os.getpid(), signal.SIGINT))
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    start = time.monotonic()
    try:
        _lumetra.run_planar_intrinsics(dataset, config)
    except KeyboardInterrupt:
        print("self-interrupted", round(time.monotonic() - start, 3), flush=True)
""")


class Lines:
    """The child's output line by line, each read waiting at most `timeout` seconds."""

    def __init__(self, fd):
        self.fd, self.buffer = fd, b""

    def next(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            ready, _, _ = select.select([self.fd], [], [], max(0.0, deadline - time.monotonic()))
            chunk = os.read(self.fd, 4096) if ready else b""
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()


def test_sigint_ends_a_long_call_with_keyboard_interrupt():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (EXAMPLES, env.get("LUMETRA_BUILD_DIR"), env.get("PYTHONPATH")) if p)
    child = subprocess.Popen([sys.executable, "-c", CHILD], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    lines = Lines(child.stdout.fileno())
    try:
        assert lines.next(60) == "calling"
        time.sleep(0.3)  # well inside the endless initialisation
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        # Well inside a second: the loops look for the signal after every pass.
        assert lines.next(1.0) == "interrupted"
        assert time.monotonic() - sent < 1.0
        assert lines.next(60) == "after planar_intrinsics"
        word, seconds = lines.next(60).split()
        assert word == "self-interrupted"
        assert float(seconds) < 1.3  # the 0.3 s timer, then well inside a second
        assert child.wait(60) == 0, child.stderr.read()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def test_writing_a_long_result_gives_way_to_a_signal():
    """The result's lists are written with an eye on pending signals: a signal that comes
    early in the writing of a few hundred thousand records ends the call there, instead
    of once the last record is written. Measured in the process's own CPU time (a
    profiling timer, and process_time), which a busy machine does not stretch."""
    import _lumetra_testing

    count = 200_000
    start = time.process_time()
    _lumetra_testing.target_residuals(count)
    whole = time.process_time() - start

    class Stop(Exception):
        pass

    def stop(*_):
        raise Stop

    previous = signal.signal(signal.SIGPROF, stop)
    try:
        start = time.process_time()
        signal.setitimer(signal.ITIMER_PROF, 0.1 * whole)
        try:
            _lumetra_testing.target_residuals(count)
        except Stop:
            pass
        used = time.process_time() - start
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)
    assert used < 0.5 * whole, (used, whole)
