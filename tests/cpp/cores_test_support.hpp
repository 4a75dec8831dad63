// Cores for the tests of the worker pool. A parallel loop uses as many threads as the
// calling thread's affinity mask has cores, lowered by OMP_NUM_THREADS, so under
// `taskset -c 0` or OMP_NUM_THREADS=1 every loop would run on its calling thread and a
// test comparing one thread with several would compare that path with itself. A test
// that needs several threads sets them up here instead of taking what the run that
// started it happened to leave: OMP_NUM_THREADS is dropped before any test runs
// (cores_test_support.cpp), and `CoresScope` gives the calling thread the cores.
#pragma once

#include <sched.h>

#include <cstddef>

namespace lumetra_test {

// Sets the calling thread's affinity mask to `wanted` of the cores the process may run
// on (fewer when the machine or its cpuset has fewer), whatever mask it inherited, and
// puts the inherited mask back at the end of the scope. Worker threads the pool starts
// meanwhile keep the mask they started with.
class CoresScope {
 public:
  explicit CoresScope(std::size_t wanted);
  ~CoresScope();
  CoresScope(const CoresScope&) = delete;
  CoresScope& operator=(const CoresScope&) = delete;

  // Cores in the mask now.
  std::size_t count() const { return count_; }

 private:
  cpu_set_t previous_;
  bool restore_ = false;
  std::size_t count_ = 0;
};

}  // namespace lumetra_test
