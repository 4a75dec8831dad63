// Data-parallel loops on the process-wide OpenMP worker pool.
//
// Exceptions must not leave an OpenMP parallel region (that terminates the process),
// so each iteration runs inside a try block; the first exception caught is kept, the
// remaining iterations are skipped, and the exception is rethrown on the calling
// thread once the region has ended. The calling thread works as one of the team.
//
// Iterations run in no fixed order and on any thread: they must write disjoint
// outputs, share nothing mutable, and leave any reduction to the caller, which then
// reads the outputs in index order (so results never depend on the thread count).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <thread>

#include "core/interrupt.hpp"

namespace lumetra_core {

// The scratch of a loop that needs none.
struct NoScratch {};

// Calls fn(scratch, i) for i in [0, n), on the pool when `in_parallel` is set, else on
// the calling thread; each thread owns one default-constructed Scratch for the loop.
// Threads take `chunk` consecutive iterations at a time: many for cheap iterations,
// one for iterations that are each a sizeable piece of work.
template <class Scratch, class Fn>
void parallel_for(std::size_t n, bool in_parallel, std::size_t chunk, Fn&& fn) {
  std::exception_ptr error = nullptr;
  std::atomic<bool> failed{false};
  const long count = static_cast<long>(n);
  const long per_take = chunk > 0 ? static_cast<long>(chunk) : 1;
#pragma omp parallel if (in_parallel)
  {
    Scratch scratch;
#pragma omp for schedule(dynamic, per_take)
    for (long i = 0; i < count; ++i) {
      if (failed.load(std::memory_order_relaxed)) continue;
      try {
        fn(scratch, static_cast<std::size_t>(i));
      } catch (...) {
#pragma omp critical(lumetra_parallel_error)
        {
          if (!error) error = std::current_exception();
        }
        failed.store(true, std::memory_order_relaxed);
      }
    }
  }
  if (error) std::rethrow_exception(error);
}

// Calls fn(i) for i in [0, n) on the pool, one iteration at a time per thread, for
// iterations that are each a long piece of work asking `check_interrupt` as it goes.
// An interrupt the calling thread's probe reports reaches every iteration in flight
// (`SharedInterrupt`), and the loop rethrows it as `Interrupted` on the calling thread.
// Once out of iterations the calling thread goes on asking its probe every millisecond
// until the other threads are done, so an interrupt is heard however long they take.
template <class Fn>
void parallel_for_interruptible(std::size_t n, Fn&& fn) {
  SharedInterrupt interrupt;
  std::exception_ptr error = nullptr;
  std::atomic<bool> failed{false};
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> ended{0};
  auto keep_first = [&] {
#pragma omp critical(lumetra_parallel_error)
    {
      if (!error) error = std::current_exception();
    }
    failed.store(true, std::memory_order_relaxed);
  };
#pragma omp parallel if (n > 1)
  {
    const SharedInterrupt::Scope share(interrupt);
    for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      if (!failed.load(std::memory_order_relaxed)) {
        try {
          fn(i);
        } catch (...) {
          keep_first();
        }
      }
      ended.fetch_add(1);
    }
    if (interrupt.on_calling_thread()) {
      while (ended.load() < n) {
        try {
          check_interrupt();
        } catch (...) {
          keep_first();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace lumetra_core
