"""A long call gives way to Ctrl-C: SIGINT during a calibration ends it with
KeyboardInterrupt, and the module works normally afterwards.

The call holds the interpreter lock throughout, so no Python thread of the same
process could send the signal while it runs: the test runs the calls in a child
interpreter and sends SIGINT from here, as a terminal would, and then lets the child
send it to itself from a timer (signal.setitimer). A call that ignored the signal
shows as a timeout instead of hanging the test run.

What the test relies on it sets up itself. A shell starts a background job (`&`,
nohup, a CI runner) with SIGINT ignored, and an interpreter that inherits that
installs no KeyboardInterrupt handler: the child puts the default handler back and
unblocks the signals it uses. The signals are sent once the child is known to be
inside the call: it has spent CPU time since it said so, which a busy machine delays
but cannot fake. How soon the call ends after the signal is measured in
bench/interrupt_latency.py; the deadlines here are only missed by a call that runs
on regardless."""
import os
import select
import signal
import subprocess
import sys
import textwrap
import time

from child_env import child_env

# The synthetic scenes (planar_synth) live in examples/.
CHILD = textwrap.dedent("""
    import os, signal

    # Python's own SIGINT handler (KeyboardInterrupt) even when this interpreter was
    # started with the signal ignored, and neither signal held back by an inherited mask.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT, signal.SIGPROF})

    import _lumetra
    from planar_synth import default_config, noisy_dataset

    dataset = noisy_dataset(num_views=6, noise_px=0.2, seed=3)
    config = default_config()
    # Closed-form passes without end: only an interrupt stops this call.
    config["init"]["init_iterations"] = 2**63
    try:
        print("calling", flush=True)
        _lumetra.run_planar_intrinsics(dataset, config)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    else:
        print("finished", flush=True)
    # The interrupted call left nothing behind: the next call calibrates as usual.
    out = _lumetra.run_planar_intrinsics(dataset)
    print("after", out["kind"], flush=True)

    # The process interrupts itself: a timer whose handler sends SIGINT. The timer
    # counts the process's CPU time, so it can only run out inside the call, however
    # long the process waits for a core before it gets there.
    signal.signal(signal.SIGPROF, lambda *_: os.kill(os.getpid(), signal.SIGINT))
    signal.setitimer(signal.ITIMER_PROF, 0.3)
    try:
        _lumetra.run_planar_intrinsics(dataset, config)
    except KeyboardInterrupt:
        print("self-interrupted", flush=True)
""")


def cpu_seconds(pid):
    """The user and system CPU time that process `pid` has used so far."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rpartition(")")[2].split()  # the fields after the command name
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_until_busy(child, cpu, timeout):
    """Waits until `child` has used `cpu` more seconds of CPU time; False if it has
    not within `timeout` seconds or has ended."""
    start = cpu_seconds(child.pid)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and child.poll() is None:
        if cpu_seconds(child.pid) - start >= cpu:
            return True
        time.sleep(0.01)
    return False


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
    env = child_env()
    child = subprocess.Popen([sys.executable, "-c", CHILD], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = Lines(child.stdout.fileno())
    try:
        assert lines.next(60) == "calling"
        # Nothing but the endless call runs in the child after that line.
        assert wait_until_busy(child, 0.2, 60), "the child did not get on with its call"
        child.send_signal(signal.SIGINT)
        assert lines.next(60) == "interrupted"
        assert lines.next(60) == "after planar_intrinsics"
        assert lines.next(60) == "self-interrupted"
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
    # An inherited signal mask could hold the timer's signal back.
    mask = signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGPROF})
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
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    assert used < 0.5 * whole, (used, whole)
