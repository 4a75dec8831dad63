#include "cores_test_support.hpp"

#include <cstdlib>

namespace lumetra_test {

namespace {

// The pool reads OMP_NUM_THREADS once, at its first loop. The tests choose their
// thread counts themselves (ThreadLimitScope, CoresScope), so the setting of the
// environment that started them is dropped before any test can reach the pool.
[[maybe_unused]] const bool kEnvironmentCapDropped = [] {
  unsetenv("OMP_NUM_THREADS");
  return true;
}();

}  // namespace

CoresScope::CoresScope(std::size_t wanted) {
  CPU_ZERO(&previous_);
  if (sched_getaffinity(0, sizeof previous_, &previous_) != 0) return;
  restore_ = true;
  // Asking for every core gives those the process may use: the kernel keeps the ones
  // its cpuset allows, which a mask inherited from `taskset` does not narrow.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &allowed);
  if (sched_setaffinity(0, sizeof allowed, &allowed) != 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    allowed = previous_;
  }
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  for (int cpu = 0; cpu < CPU_SETSIZE && count_ < wanted; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++count_;
    }
  }
  if (count_ == 0 || sched_setaffinity(0, sizeof chosen, &chosen) != 0) {
    sched_setaffinity(0, sizeof previous_, &previous_);
    count_ = static_cast<std::size_t>(CPU_COUNT(&previous_));
  }
}

CoresScope::~CoresScope() {
  if (restore_) sched_setaffinity(0, sizeof previous_, &previous_);
}

}  // namespace lumetra_test
