// Splitting the rows of a batch over worker threads.
//
// Rows are cut into contiguous ranges, one per worker, each a multiple of
// `grain` rows (except the last), so that the work of a row never depends on
// how many threads share the batch: results are the same for every thread
// count. The calling thread works on the first range itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>

namespace velorin {

// Cores this process may run on (its CPU affinity), at least 1.
inline unsigned available_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Calls work(begin, end) on disjoint ranges covering [0, rows). `threads` 0
// means one per available core; fewer threads are used when there are fewer
// than `grain` rows per thread.
template <typename Work>
void parallel_rows(std::size_t rows, unsigned threads, std::size_t grain, Work&& work) {
  if (threads == 0) threads = available_cores();
  const std::size_t grains = (rows + grain - 1) / grain;
  const std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(threads, grains));
  const std::size_t grains_per_worker = (grains + workers - 1) / workers;
  const std::size_t chunk = grains_per_worker * grain;
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  for (std::size_t w = 1; w < workers; ++w) {
    const std::size_t begin = std::min(rows, w * chunk);
    const std::size_t end = std::min(rows, begin + chunk);
    if (begin >= end) continue;
    try {
      pool.emplace_back([&work, begin, end] { work(begin, end); });
    } catch (const std::system_error&) {
      // No thread to be had (a process or memory limit): this range runs on
      // the calling thread instead, with the same result.
      work(begin, end);
    }
  }
  work(0, std::min(rows, chunk));
  for (std::thread& t : pool) t.join();
}

}  // namespace velorin
