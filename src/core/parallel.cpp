#include "core/parallel.hpp"

#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace lumetra_core {

namespace {

std::atomic<std::size_t> g_thread_cap{0};

// OMP_NUM_THREADS as a cap: its first entry when that is a positive number.
std::size_t environment_cap() {
  static const std::size_t cap = [] {
    const char* text = std::getenv("OMP_NUM_THREADS");
    if (text == nullptr) return std::size_t{0};
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || value <= 0) return std::size_t{0};
    return static_cast<std::size_t>(value);
  }();
  return cap;
}

// Cores in the process's affinity mask (the hardware's count when it cannot be read).
std::size_t allowed_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

thread_local bool t_inside_task = false;

// The claim word of a job: generation (24 bits) | task count (20 bits) | next task (20
// bits). A thread owns task i of a job exactly when it moved the word of that job from
// next = i to next = i + 1, so a thread that looks late (after the job ended, or
// while a later job runs) can never take a task it should not: the word it read
// belongs to a job that no longer exists and the exchange fails.
constexpr unsigned kIndexBits = 20;
constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;
constexpr std::size_t kMaxTasks = kIndexMask;

class Pool {
 public:
  bool run(const parallel_detail::Job& job, std::size_t threads);

 private:
  struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::uint64_t tickets = 0;  // wake-ups sent
    std::thread thread;
  };

  void start_workers(std::size_t count);
  void worker_main(Worker& worker, std::size_t slot);
  // Takes and runs tasks of the current job until none is left.
  void take_tasks(std::size_t slot);

  std::mutex run_mutex_;  // held by the calling thread for the whole job
  std::vector<std::unique_ptr<Worker>> workers_;  // grows under run_mutex_

  std::atomic<std::uint64_t> claim_{0};
  std::atomic<std::size_t> allowed_slots_{0};  // slots below this may take tasks
  std::uint32_t generation_ = 0;
  const parallel_detail::Job* job_ = nullptr;  // published by the release store of claim_
  std::atomic<std::size_t> done_count_{0};
  std::mutex done_mutex_;
  std::condition_variable done_;
};

void Pool::start_workers(std::size_t count) {
  while (workers_.size() < count) {
    auto worker = std::make_unique<Worker>();
    Worker& w = *worker;
    const std::size_t slot = workers_.size() + 1;
    w.thread = std::thread([this, &w, slot] { worker_main(w, slot); });
    w.thread.detach();  // the pool lives as long as the process
    workers_.push_back(std::move(worker));
  }
}

void Pool::worker_main(Worker& worker, std::size_t slot) {
  t_inside_task = true;  // loops started by a task run on that task's thread
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(worker.mutex);
      worker.wake.wait(lock, [&] { return worker.tickets != seen; });
      seen = worker.tickets;
    }
    take_tasks(slot);
  }
}

void Pool::take_tasks(std::size_t slot) {
  std::uint64_t word = claim_.load(std::memory_order_acquire);
  for (;;) {
    const std::uint64_t next = word & kIndexMask;
    const std::uint64_t count = (word >> kIndexBits) & kIndexMask;
    if (next >= count) return;
    // The slot limit of the job that `word` belongs to (or of a later one, in which
    // case the exchange below fails).
    if (slot >= allowed_slots_.load(std::memory_order_acquire)) return;
    if (!claim_.compare_exchange_weak(word, word + 1, std::memory_order_acquire, std::memory_order_acquire)) {
      continue;
    }
    const parallel_detail::Job& job = *job_;
    // The job lives on the calling thread's stack: once the last task is counted done,
    // that thread may return, so nothing of the job is read after the count.
    const std::size_t num_tasks = job.num_tasks;
    job.task(job.context, static_cast<std::size_t>(next), slot);
    if (done_count_.fetch_add(1, std::memory_order_acq_rel) + 1 == num_tasks) {
      const std::lock_guard<std::mutex> lock(done_mutex_);
      done_.notify_one();
    }
    word = claim_.load(std::memory_order_acquire);
  }
}

bool Pool::run(const parallel_detail::Job& job, std::size_t threads) {
  if (job.num_tasks == 0 || job.num_tasks > kMaxTasks || threads < 2) return false;
  std::unique_lock<std::mutex> running(run_mutex_, std::try_to_lock);
  if (!running.owns_lock()) return false;  // another thread's loop has the pool
  if (threads > job.num_tasks) threads = job.num_tasks;
  start_workers(threads - 1);

  generation_ = (generation_ + 1) & 0xFFFFFF;
  job_ = &job;
  done_count_.store(0, std::memory_order_relaxed);
  allowed_slots_.store(threads, std::memory_order_release);
  claim_.store((std::uint64_t{generation_} << (2 * kIndexBits)) |
                   (static_cast<std::uint64_t>(job.num_tasks) << kIndexBits),
               std::memory_order_release);
  for (std::size_t i = 0; i + 1 < threads; ++i) {
    Worker& w = *workers_[i];
    {
      const std::lock_guard<std::mutex> lock(w.mutex);
      ++w.tickets;
    }
    w.wake.notify_one();
  }

  t_inside_task = true;
  take_tasks(0);
  // Wait for the tasks that workers took; with a waiting hook, call it between waits.
  if (done_count_.load(std::memory_order_acquire) != job.num_tasks) {
    std::unique_lock<std::mutex> lock(done_mutex_);
    while (done_count_.load(std::memory_order_acquire) != job.num_tasks) {
      if (job.on_wait == nullptr) {
        done_.wait(lock);
      } else {
        done_.wait_for(lock, std::chrono::milliseconds(1));
        lock.unlock();
        job.on_wait(job.context);
        lock.lock();
      }
    }
  }
  t_inside_task = false;
  allowed_slots_.store(0, std::memory_order_relaxed);
  return true;
}

std::atomic<Pool*> g_pool{nullptr};
std::mutex g_pool_mutex;

Pool& pool() {
  Pool* p = g_pool.load(std::memory_order_acquire);
  if (p != nullptr) return *p;
  const std::lock_guard<std::mutex> lock(g_pool_mutex);
  p = g_pool.load(std::memory_order_relaxed);
  if (p == nullptr) {
    // A child made by fork has none of the parent's workers: it starts a pool of its
    // own (the parent's pool object is left behind untouched).
    static const int registered = pthread_atfork(nullptr, nullptr, [] { g_pool.store(new Pool(), std::memory_order_relaxed); });
    (void)registered;
    p = new Pool();  // lives as long as the process
    g_pool.store(p, std::memory_order_release);
  }
  return *p;
}

}  // namespace

std::size_t max_threads() {
  std::size_t n = allowed_cores();
  const std::size_t env = environment_cap();
  if (env > 0 && env < n) n = env;
  const std::size_t cap = g_thread_cap.load(std::memory_order_relaxed);
  if (cap > 0 && cap < n) n = cap;
  return n;
}

void set_max_threads(std::size_t n) { g_thread_cap.store(n, std::memory_order_relaxed); }

ThreadLimitScope::ThreadLimitScope(std::size_t n) : previous_(g_thread_cap.load(std::memory_order_relaxed)) {
  set_max_threads(n);
}

ThreadLimitScope::~ThreadLimitScope() { set_max_threads(previous_); }

namespace parallel_detail {

bool run_on_pool(const Job& job, std::size_t threads) {
  if (t_inside_task) return false;
  return pool().run(job, threads);
}

}  // namespace parallel_detail

}  // namespace lumetra_core
