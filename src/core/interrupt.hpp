// Interrupting a long call.
//
// A calibration can run for a long time: many passes of a closed-form initialisation,
// many Levenberg–Marquardt iterations, a sweep over tilt seeds, a multistart over
// candidates. The host that runs the library (the Python module) installs a probe for
// the duration of one call with `InterruptScope`; the probe asks the host whether the
// user wants the call to stop (for Python: a pending signal, Ctrl-C).
//
// Every long loop calls `check_interrupt()` once per unit of work, between one unit
// and the next: an initialisation pass, an LM iteration, a seed run, a multistart
// candidate. A new loop whose length the caller controls, or whose units are whole
// solves, calls it the same way; nothing else is needed. When the probe reports a
// pending interrupt, `check_interrupt()` throws `Interrupted`. It unwinds through every
// layer like any exception (error values never carry it, so no sweep can count it as
// a failed seed and go on), all partial work is dropped with the stack, and the host
// turns it into its own pending exception (KeyboardInterrupt).
//
// Rules:
//  * call it on the calling thread, never inside a parallel region: the probe runs
//    host code that needs the calling thread (a worker thread has no probe installed,
//    so there it does nothing);
//  * call it between units, where unwinding leaves nothing half-written that outlives
//    the call (everything a call builds is owned by the call).
// Without an installed probe (C++ callers, tests) it never throws.
#pragma once

namespace lumetra_core {

// Thrown by `check_interrupt` when the host asks the call to stop. Deliberately not a
// std::exception: a handler for ordinary exceptions must not swallow it.
struct Interrupted {};

// Returns true when the call should stop. It may leave host state behind (for Python,
// the pending exception) for the host to report once `Interrupted` reaches it.
using InterruptProbe = bool (*)();

// Installs `probe` on the calling thread for the scope's lifetime and restores the
// previous one after it (scopes nest).
class InterruptScope {
 public:
  explicit InterruptScope(InterruptProbe probe);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  InterruptProbe previous_;
};

// Asks the installed probe, if any; throws `Interrupted` when it reports a pending
// interrupt.
void check_interrupt();

}  // namespace lumetra_core
