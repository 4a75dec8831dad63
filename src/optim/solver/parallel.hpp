// Data-parallel loops of the solver layer on the OpenMP worker pool.
//
// Exceptions must not leave an OpenMP parallel region (that terminates the process),
// so each iteration runs inside a try block; the first exception caught is kept, the
// remaining iterations are skipped, and the exception is rethrown on the calling
// thread once the region has ended.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>

namespace lumetra_optim::solver {

// Below this many iterations a loop runs on the calling thread: the pool's wake-up
// costs more than the work.
inline constexpr std::size_t kMinParallelIterations = 64;

// Calls fn(scratch, i) for i in [0, n); each worker thread owns one default-constructed
// Scratch for the whole loop. Iterations must write disjoint outputs.
template <class Scratch, class Fn>
void parallel_for(std::size_t n, Fn&& fn) {
  std::exception_ptr error = nullptr;
  std::atomic<bool> failed{false};
  const long count = static_cast<long>(n);
#pragma omp parallel if (n >= kMinParallelIterations)
  {
    Scratch scratch;
#pragma omp for schedule(dynamic, 16)
    for (long i = 0; i < count; ++i) {
      if (failed.load(std::memory_order_relaxed)) continue;
      try {
        fn(scratch, static_cast<std::size_t>(i));
      } catch (...) {
#pragma omp critical(lumetra_solver_parallel_error)
        {
          if (!error) error = std::current_exception();
        }
        failed.store(true, std::memory_order_relaxed);
      }
    }
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace lumetra_optim::solver
