// Data-parallel loops on the library's own worker pool.
//
// A loop is cut into tasks. The calling thread publishes them and works through them
// itself; worker threads that are woken take tasks too, one at a time, from a shared
// counter. The calling thread waits only for tasks that a worker has actually taken:
// a worker that wakes late finds nothing left and goes back to sleep, so a busy
// machine that delays a worker's start never delays the loop (the calling thread does
// that worker's share itself).
//
// Idle workers block (a condition variable each) and never spin, whatever the
// environment says: a pool that spins while waiting takes the cores of every other
// process on a busy machine, and the wait policy of an OpenMP runtime can only be set
// through the environment before that runtime starts, which a library loaded into a
// host process cannot do soundly.
//
// Threads. A loop uses at most `max_threads()` threads, the calling one included: the
// number of cores the process may run on (its affinity mask, read at every parallel
// loop), lowered by `OMP_NUM_THREADS` when that is set to a positive number (the
// convention numerical libraries share) and by `set_max_threads`. Workers are started
// on first need and live for the rest of the process. A loop started inside another
// loop's task, or while another thread of the process is running a parallel loop, runs
// on its calling thread.
//
// Exceptions must not leave a worker thread, so every task runs inside a try block;
// the first exception caught is kept, the remaining tasks are skipped, and the
// exception is rethrown on the calling thread once every task taken has ended.
//
// Interrupts. A loop can be the bulk of a long iteration (a solver's linearisation over
// hundreds of thousands of residuals takes seconds on one thread), so the calling
// thread asks `check_interrupt()` before every task it takes; an interrupt ends the
// loop like any exception of a task. Only the calling thread asks: worker threads have
// no probe of their own (interrupt.hpp), and the question costs one thread-local read
// without a probe and one flag read with the Python one, next to tasks that each take
// tens of microseconds at least.
//
// Tasks run in no fixed order and on any thread: they must write disjoint outputs,
// share nothing mutable, and leave any reduction to the caller, which then reads the
// outputs in task order (so results never depend on the thread count).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/interrupt.hpp"

namespace lumetra_core {

// The scratch of a loop that needs none.
struct NoScratch {};

// Threads a parallel loop may use, the calling thread included (at least 1).
std::size_t max_threads();
// Caps the threads of every later loop at `n` (0 lifts the cap); process-wide.
void set_max_threads(std::size_t n);

// Sets a thread cap for the lifetime of the scope and restores the previous one.
class ThreadLimitScope {
 public:
  explicit ThreadLimitScope(std::size_t n);
  ~ThreadLimitScope();
  ThreadLimitScope(const ThreadLimitScope&) = delete;
  ThreadLimitScope& operator=(const ThreadLimitScope&) = delete;

 private:
  std::size_t previous_;
};

namespace parallel_detail {

// A type-erased run of `num_tasks` tasks: task(context, index, slot) with `slot` the
// participating thread's number (0 for the calling thread, below `max_slots`).
using TaskFn = void (*)(void* context, std::size_t index, std::size_t slot);

struct Job {
  TaskFn task = nullptr;
  void* context = nullptr;
  std::size_t num_tasks = 0;
  // Called on the calling thread about every millisecond while it waits for tasks
  // taken by workers; may throw (the exception is rethrown after the wait).
  void (*on_wait)(void* context) = nullptr;
};

// Runs the job on the pool with up to `threads` threads (the calling one included) and
// returns once every task has ended. Returns false without running anything when the
// pool cannot take the job (nested loop, pool busy, one thread): the caller then runs
// the tasks itself.
bool run_on_pool(const Job& job, std::size_t threads);

// The first exception a loop's tasks throw, kept for the calling thread; once one is
// kept, tasks not yet begun are skipped.
struct FirstError {
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::exception_ptr error;

  // Called from a catch block.
  void keep_current() {
    const std::lock_guard<std::mutex> lock(mutex);
    if (!error) error = std::current_exception();
    failed.store(true, std::memory_order_relaxed);
  }
  bool seen() const { return failed.load(std::memory_order_relaxed); }
  void rethrow() const {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace parallel_detail

// Calls fn(scratch, i) for i in [0, n), on the pool when `in_parallel` is set, else on
// the calling thread; each thread owns one default-constructed Scratch for the loop.
// Threads take `chunk` consecutive iterations at a time: many for cheap iterations,
// one for iterations that are each a sizeable piece of work. The calling thread asks
// `check_interrupt()` before each task (`chunk` iterations) it runs.
template <class Scratch, class Fn>
void parallel_for(std::size_t n, bool in_parallel, std::size_t chunk, Fn&& fn) {
  if (chunk == 0) chunk = 1;
  const std::size_t num_tasks = (n + chunk - 1) / chunk;
  if (num_tasks == 0) return;
  const std::size_t threads = in_parallel && num_tasks > 1 ? std::min(max_threads(), num_tasks) : 1;
  if (threads > 1) {
    struct Context {
      Fn* fn;
      std::size_t n;
      std::size_t chunk;
      std::vector<std::optional<Scratch>> scratch;
      parallel_detail::FirstError first_error;
    } context{&fn, n, chunk, std::vector<std::optional<Scratch>>(threads), {}};
    parallel_detail::Job job;
    job.context = &context;
    job.num_tasks = num_tasks;
    job.task = [](void* c, std::size_t task, std::size_t slot) {
      Context& ctx = *static_cast<Context*>(c);
      if (ctx.first_error.seen()) return;
      try {
        if (slot == 0) check_interrupt();  // slot 0 is the calling thread
        std::optional<Scratch>& s = ctx.scratch[slot];
        if (!s) s.emplace();
        const std::size_t first = task * ctx.chunk;
        const std::size_t last = std::min(ctx.n, first + ctx.chunk);
        for (std::size_t i = first; i < last; ++i) (*ctx.fn)(*s, i);
      } catch (...) {
        ctx.first_error.keep_current();
      }
    };
    if (parallel_detail::run_on_pool(job, threads)) {
      context.first_error.rethrow();
      return;
    }
  }
  Scratch scratch;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % chunk == 0) check_interrupt();  // once per task, as on the pool
    fn(scratch, i);
  }
}

// Calls fn(i) for i in [0, n) on the pool, one iteration at a time per thread, for
// iterations that are each a long piece of work asking `check_interrupt` as it goes.
// An interrupt the calling thread's probe reports reaches every iteration in flight
// (`SharedInterrupt`), and the loop rethrows it as `Interrupted` on the calling thread.
// Once out of iterations the calling thread goes on asking its probe every millisecond
// until the other threads are done, so an interrupt is heard however long they take.
template <class Fn>
void parallel_for_interruptible(std::size_t n, Fn&& fn) {
  if (n == 0) return;
  struct Context {
    Fn* fn;
    SharedInterrupt interrupt;
    parallel_detail::FirstError first_error;
  } context{&fn, {}, {}};
  parallel_detail::Job job;
  job.context = &context;
  job.num_tasks = n;
  job.task = [](void* c, std::size_t i, std::size_t) {
    Context& ctx = *static_cast<Context*>(c);
    if (ctx.first_error.seen()) return;
    const SharedInterrupt::Scope share(ctx.interrupt);
    try {
      (*ctx.fn)(i);
    } catch (...) {
      ctx.first_error.keep_current();
    }
  };
  job.on_wait = [](void* c) {
    Context& ctx = *static_cast<Context*>(c);
    const SharedInterrupt::Scope share(ctx.interrupt);
    try {
      check_interrupt();
    } catch (...) {
      ctx.first_error.keep_current();
    }
  };
  const std::size_t threads = n > 1 ? std::min(max_threads(), n) : 1;
  if (threads <= 1 || !parallel_detail::run_on_pool(job, threads)) {
    for (std::size_t i = 0; i < n; ++i) job.task(&context, i, 0);
  }
  context.first_error.rethrow();
}

}  // namespace lumetra_core
