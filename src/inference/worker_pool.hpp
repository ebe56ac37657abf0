// A process-wide pool of worker threads shared by every batch call.
//
// Starting threads costs tens of microseconds each, more than a small batch
// takes, so workers are started once, on first need, and then sleep between
// jobs. A job is a count of tasks, numbered 0..tasks-1, that the calling
// thread and up to `threads - 1` workers claim one at a time until none is
// left; the caller always works on its own job, so a job finishes even when
// every worker is busy with other callers' jobs or none could be started.
// Any number of threads may run jobs at once.
//
// Lifetime: the pool is never destroyed. At process exit its workers are
// asleep (or finishing a task of a caller that is still running) and end with
// the process; no destructor waits for them, so exit cannot hang and no
// static object they use disappears under them. In the child of a fork the
// workers do not exist: the child drops the parent's pool (whose lock may have
// been held at the fork) and starts a fresh one on its first job.
//
// Tasks must not throw: the workers have no caller to hand an exception to.
#pragma once

#include <cstddef>

namespace velorin {

// Cores this process may run on (its CPU affinity), at least 1.
unsigned available_cores();

// The most threads a batch call may ask for: the kernel's limit on the
// threads of the system (and the user's process limit, when it is smaller).
unsigned thread_limit();

// Runs task(context, t) for every t < tasks on the calling thread and up to
// `threads - 1` pooled workers, and returns once all tasks are done. Workers
// that cannot be started (a process or memory limit) are done without.
void run_tasks(std::size_t tasks, unsigned threads, void (*task)(void*, std::size_t),
               void* context);

// run_tasks for any callable `task(std::size_t)`.
template <typename Task>
void run_tasks(std::size_t tasks, unsigned threads, Task& task) {
  run_tasks(
      tasks, threads,
      [](void* context, std::size_t t) { (*static_cast<Task*>(context))(t); },
      static_cast<void*>(&task));
}

// Workers currently started in this process's pool, for tests.
unsigned pool_workers();

}  // namespace velorin
