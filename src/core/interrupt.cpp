#include "core/interrupt.hpp"

namespace lumetra_core {

namespace {
// Per thread: the probe belongs to the thread that runs the call, and a worker thread
// of the pool never sees it.
thread_local InterruptProbe installed_probe = nullptr;
}  // namespace

InterruptScope::InterruptScope(InterruptProbe probe) : previous_(installed_probe) { installed_probe = probe; }

InterruptScope::~InterruptScope() { installed_probe = previous_; }

void check_interrupt() {
  if (installed_probe != nullptr && installed_probe()) throw Interrupted{};
}

}  // namespace lumetra_core
