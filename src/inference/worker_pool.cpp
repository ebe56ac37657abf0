#include "worker_pool.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

namespace velorin {

unsigned available_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned thread_limit() {
  static const unsigned limit = [] {
    unsigned long long most = UINT_MAX;
    std::ifstream threads_max("/proc/sys/kernel/threads-max");
    unsigned long long system = 0;
    if (threads_max >> system && system > 0) most = std::min(most, system);
    rlimit processes{};
    if (getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY &&
        processes.rlim_cur > 0) {
      most = std::min<unsigned long long>(most, processes.rlim_cur);
    }
    return static_cast<unsigned>(std::max<unsigned long long>(most, available_cores()));
  }();
  return limit;
}

namespace {

struct Job {
  void (*task)(void*, std::size_t);
  void* context;
  std::size_t tasks;
  unsigned helpers_wanted;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  // Guarded by the pool's mutex.
  unsigned helpers_joined = 0;
  unsigned helpers_inside = 0;
  bool queued = true;

  // Claims and runs tasks until none is left.
  void work() {
    for (std::size_t t = next.fetch_add(1); t < tasks; t = next.fetch_add(1)) {
      task(context, t);
      finished.fetch_add(1, std::memory_order_release);
    }
  }

  bool open_to_helpers() const {
    return helpers_joined < helpers_wanted && next.load(std::memory_order_relaxed) < tasks;
  }
};

class Pool {
 public:
  void run(Job& job) {
    unsigned wake = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      start_workers(job.helpers_wanted);
      open_.push_back(&job);
      submitted_.fetch_add(1, std::memory_order_release);
      wake = std::min(job.helpers_wanted, workers_);
    }
    // One wake-up per helper wanted, not all sleepers: a two-thread job on a
    // large pool should not stir every worker.
    for (unsigned k = 0; k < wake; ++k) work_ready_.notify_one();
    job.work();
    std::unique_lock<std::mutex> lock(mutex_);
    // No worker may join from now on; those inside finish their task and
    // leave before the job, which lives on the caller's stack, goes away.
    unqueue(job);
    job_done_.wait(lock, [&] {
      return job.helpers_inside == 0 &&
             job.finished.load(std::memory_order_acquire) == job.tasks;
    });
  }

  unsigned workers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return workers_;
  }

  // Set in the child of a fork, where the workers and any lock holder are gone.
  Pool* abandoned_next = nullptr;

 private:
  void start_workers(unsigned wanted) {
    while (workers_ < wanted && !start_failed_) {
      try {
        std::thread([this] { serve(); }).detach();
        ++workers_;
      } catch (const std::system_error&) {
        // Callers work on their own jobs, so fewer workers only cost time.
        start_failed_ = true;
      }
    }
  }

  void unqueue(Job& job) {
    if (job.queued) {
      open_.erase(std::find(open_.begin(), open_.end(), &job));
      job.queued = false;
    }
  }

  Job* open_job() {
    for (Job* job : open_) {
      if (job->open_to_helpers()) return job;
    }
    return nullptr;
  }

  // After a job, a worker watches for the next one for a short while before
  // it sleeps: back-to-back batches (a loop of calls) then find it awake
  // instead of paying a wake-up each, and an idle pool costs no CPU.
  void linger() {
    const unsigned seen = submitted_.load(std::memory_order_acquire);
    const auto until = std::chrono::steady_clock::now() + kLinger;
    while (submitted_.load(std::memory_order_acquire) == seen) {
      for (int k = 0; k < 32; ++k) _mm_pause();
      if (std::chrono::steady_clock::now() > until) return;
    }
  }

  [[noreturn]] void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      Job* job = nullptr;
      work_ready_.wait(lock, [&] { return (job = open_job()) != nullptr; });
      ++job->helpers_joined;
      ++job->helpers_inside;
      if (job->helpers_joined == job->helpers_wanted) unqueue(*job);
      lock.unlock();
      job->work();
      lock.lock();
      --job->helpers_inside;
      if (job->helpers_inside == 0) job_done_.notify_all();
      lock.unlock();
      linger();
      lock.lock();
    }
  }

  static constexpr std::chrono::microseconds kLinger{50};

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::vector<Job*> open_;
  std::atomic<unsigned> submitted_{0};  // jobs ever queued, for lingering workers
  unsigned workers_ = 0;
  bool start_failed_ = false;
};

std::atomic<Pool*> current_pool{nullptr};
// Pools left behind in fork children, kept reachable so that leak checkers
// see them as the process-lifetime objects they are.
Pool* abandoned_pools = nullptr;

void forget_pool_in_child() {
  Pool* old = current_pool.load(std::memory_order_relaxed);
  if (old != nullptr) {
    old->abandoned_next = abandoned_pools;
    abandoned_pools = old;
  }
  current_pool.store(nullptr, std::memory_order_relaxed);
}

Pool& pool() {
  Pool* existing = current_pool.load(std::memory_order_acquire);
  if (existing != nullptr) return *existing;
  static const int registered = pthread_atfork(nullptr, nullptr, forget_pool_in_child);
  static_cast<void>(registered);
  auto* fresh = new Pool;
  if (current_pool.compare_exchange_strong(existing, fresh, std::memory_order_acq_rel)) {
    return *fresh;
  }
  delete fresh;
  return *existing;
}

}  // namespace

void run_tasks(std::size_t tasks, unsigned threads, void (*task)(void*, std::size_t),
               void* context) {
  if (tasks == 0) return;
  const std::size_t helpers = std::min<std::size_t>(std::max(threads, 1u), tasks) - 1;
  if (helpers == 0) {
    for (std::size_t t = 0; t < tasks; ++t) task(context, t);
    return;
  }
  Job job{task, context, tasks, static_cast<unsigned>(helpers)};
  pool().run(job);
}

unsigned pool_workers() {
  Pool* existing = current_pool.load(std::memory_order_acquire);
  return existing == nullptr ? 0 : existing->workers();
}

}  // namespace velorin
