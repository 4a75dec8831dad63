#include "core/interrupt.hpp"

namespace lumetra_core {

namespace {
// Per thread: the probe belongs to the thread that runs the call, and a worker thread
// of the pool never sees it.
thread_local InterruptProbe installed_probe = nullptr;
// The shared interrupt whose scope is open on this thread, if any.
thread_local SharedInterrupt* open_shared = nullptr;
}  // namespace

InterruptScope::InterruptScope(InterruptProbe probe) : previous_(installed_probe) { installed_probe = probe; }

InterruptScope::~InterruptScope() { installed_probe = previous_; }

void check_interrupt() {
  if (installed_probe != nullptr && installed_probe()) throw Interrupted{};
}

SharedInterrupt::SharedInterrupt() : caller_probe_(installed_probe), caller_(std::this_thread::get_id()) {}

SharedInterrupt::Scope::Scope(SharedInterrupt& shared)
    : previous_probe_(installed_probe), previous_shared_(open_shared) {
  open_shared = &shared;
  installed_probe = &SharedInterrupt::probe;
}

SharedInterrupt::Scope::~Scope() {
  installed_probe = previous_probe_;
  open_shared = previous_shared_;
}

bool SharedInterrupt::probe() {
  SharedInterrupt& shared = *open_shared;
  if (shared.raised_.load(std::memory_order_relaxed)) return true;
  // Only the calling thread may run the host's probe; the others learn from it.
  if (shared.on_calling_thread() && shared.caller_probe_ != nullptr && shared.caller_probe_()) {
    shared.raised_.store(true, std::memory_order_relaxed);
    return true;
  }
  return false;
}

}  // namespace lumetra_core
