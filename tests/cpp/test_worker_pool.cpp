#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "inference/parallel_rows.hpp"
#include "inference/worker_pool.hpp"

namespace velorin {
namespace {

// How often each row was visited, and how many threads took part.
struct Coverage {
  std::vector<std::atomic<int>> visits;
  std::atomic<std::size_t> ranges{0};
  explicit Coverage(std::size_t rows) : visits(rows) {}
};

void cover(std::size_t rows, unsigned threads, std::size_t min_rows, Coverage& coverage) {
  parallel_rows(rows, threads, min_rows, [&](std::size_t begin, std::size_t end) {
    ASSERT_LT(begin, end);
    ASSERT_LE(end, rows);
    // Every range but the last is a whole number of grains.
    if (end != rows) {
      ASSERT_EQ((end - begin) % min_rows, 0u);
    }
    for (std::size_t i = begin; i < end; ++i) ++coverage.visits[i];
    ++coverage.ranges;
  });
}

TEST(ParallelRows, EveryRowExactlyOnceForEverySizeAndThreadCount) {
  for (std::size_t rows : {0u, 1u, 31u, 32u, 33u, 64u, 65u, 1000u, 4097u}) {
    for (unsigned threads : {1u, 2u, 3u, 8u, 0u}) {
      Coverage coverage(rows);
      cover(rows, threads, 32, coverage);
      for (std::size_t i = 0; i < rows; ++i) {
        ASSERT_EQ(coverage.visits[i].load(), 1) << rows << " rows, " << threads << " threads";
      }
    }
  }
}

TEST(ParallelRows, BatchesTooSmallToShareStayOnTheCallingThread) {
  const std::thread::id caller = std::this_thread::get_id();
  for (std::size_t rows : {1u, 32u, 63u}) {
    parallel_rows(rows, 8, 32, [&](std::size_t, std::size_t) {
      EXPECT_EQ(std::this_thread::get_id(), caller) << rows << " rows";
    });
  }
}

TEST(WorkerPool, JobsFromManyThreadsAtOnceAllFinish) {
  constexpr int kCallers = 8;
  constexpr std::size_t kTasks = 200;
  std::vector<std::thread> callers;
  std::vector<std::vector<int>> done(kCallers, std::vector<int>(kTasks, 0));
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round) {
        auto task = [&](std::size_t t) { ++done[static_cast<std::size_t>(c)][t]; };
        run_tasks(kTasks, 1 + c % 4, task);
      }
    });
  }
  for (std::thread& t : callers) t.join();
  for (const auto& counts : done) {
    for (int count : counts) ASSERT_EQ(count, 20);
  }
  // Workers are reused: never more than the most helpers one job asked for.
  EXPECT_LE(pool_workers(), 3u);
}

TEST(WorkerPool, AForkedChildStartsAFreshPool) {
  auto busy = [](std::size_t) {};
  run_tasks(64, 4, busy);  // the parent's pool has workers now
  ASSERT_GT(pool_workers(), 0u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No worker of the parent exists here: without a fresh pool this job
    // would wait for helpers that never come, or touch a lock held at the fork.
    int code = pool_workers() == 0 ? 0 : 3;
    std::atomic<std::size_t> ran{0};
    auto count = [&](std::size_t) { ++ran; };
    run_tasks(64, 4, count);
    if (ran != 64) code = 4;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velorin
