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
// solves, calls it the same way. The parallel loops (parallel.hpp) ask on their own,
// on the calling thread before each task, so a long evaluation or linearisation inside
// one iteration gives way too; nothing else is needed. When the probe reports a
// pending interrupt, `check_interrupt()` throws `Interrupted`. It unwinds through every
// layer like any exception (error values never carry it, so no sweep can count it as
// a failed seed and go on), all partial work is dropped with the stack, and the host
// turns it into its own pending exception (KeyboardInterrupt).
//
// Rules:
//  * ask on the calling thread: the probe runs host code that needs the calling thread
//    (a worker thread has no probe installed, so there it does nothing). Inside a
//    parallel loop that is the task slot 0 (`parallel_for` does it for its callers);
//  * call it between units, where unwinding leaves nothing half-written that outlives
//    the call (everything a call builds is owned by the call).
// Without an installed probe (C++ callers, tests) it never throws.
#pragma once

#include <atomic>
#include <thread>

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

// Shares the calling thread's probe with the worker threads of a parallel loop whose
// iterations are themselves long loops (each calling `check_interrupt`); see
// `parallel_for_interruptible` (parallel.hpp), which is its one user. Made on the
// calling thread before the loop; every thread opens a `Scope` for its part of the
// loop. On the calling thread the host's probe is asked as usual; once it has reported
// an interrupt, every thread's next check reports it too (and the host's probe is not
// asked again). Without a probe on the calling thread nothing is ever reported.
class SharedInterrupt {
 public:
  SharedInterrupt();
  SharedInterrupt(const SharedInterrupt&) = delete;
  SharedInterrupt& operator=(const SharedInterrupt&) = delete;

  bool on_calling_thread() const { return std::this_thread::get_id() == caller_; }

  class Scope {
   public:
    explicit Scope(SharedInterrupt& shared);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    InterruptProbe previous_probe_;
    SharedInterrupt* previous_shared_;
  };

 private:
  static bool probe();

  InterruptProbe caller_probe_;
  std::thread::id caller_;
  std::atomic<bool> raised_{false};
};

}  // namespace lumetra_core
