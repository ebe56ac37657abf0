// Splitting the rows of a batch over the calling thread and pooled workers.
//
// The grain is chosen by work, not by thread count: rows are cut into tasks
// of at least `min_rows` rows (the caller's measure of enough work to be
// worth waking a worker for, a multiple of its block size), and only as many
// threads take part as there are such tasks. A batch too small to share runs
// on the calling thread alone, so that more threads never make a batch
// slower than one. Larger batches get at least kTasksPerThread tasks per
// thread, and tasks of at most kMaxTaskRows rows (about a millisecond), claimed
// one at a time, so that a thread slowed by other jobs on its core holds up
// the others by at most one short task.
//
// Each row's work never depends on the tasks it is grouped in, so results are
// the same for every thread count.
#pragma once

#include <algorithm>
#include <cstddef>

#include "worker_pool.hpp"

namespace velorin {

inline constexpr std::size_t kTasksPerThread = 4;
inline constexpr std::size_t kMaxTaskRows = 512;

// Calls work(begin, end) on disjoint ranges covering [0, rows), each a
// multiple of `min_rows` rows long except the last. `threads` 0 means one per
// available core.
template <typename Work>
void parallel_rows(std::size_t rows, unsigned threads, std::size_t min_rows, Work&& work) {
  if (rows == 0) return;
  if (threads == 0) threads = available_cores();
  const std::size_t most_tasks = rows / min_rows;
  if (threads == 1 || most_tasks < 2) {
    work(std::size_t{0}, rows);
    return;
  }
  const std::size_t used = std::min<std::size_t>(threads, most_tasks);
  const std::size_t wanted =
      std::min(most_tasks, std::max(used * kTasksPerThread, rows / kMaxTaskRows));
  // Task length: rows / wanted rounded up to whole grains.
  const std::size_t grains = (rows + min_rows - 1) / min_rows;
  const std::size_t task_rows = (grains + wanted - 1) / wanted * min_rows;
  const std::size_t tasks = (rows + task_rows - 1) / task_rows;
  auto task = [&](std::size_t t) {
    const std::size_t begin = t * task_rows;
    work(begin, std::min(rows, begin + task_rows));
  };
  run_tasks(tasks, static_cast<unsigned>(std::min<std::size_t>(used, tasks)), task);
}

}  // namespace velorin
