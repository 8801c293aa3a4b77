/*
 * Exercises splitting a range over a worker pool and running single computations on it. The range
 * tests count visits per item and check that an exception thrown in a chunk reaches the caller.
 * The offload tests cover fetching a value, a failure rethrown by Get, and results dropped before
 * anyone asked.
 */
#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace orrery {
namespace {

TEST(ParallelTest, EveryItemOnceWhateverTheSplit) {
  struct Case {
    size_t n, minChunk;
  } cases[] = {{0, 1}, {1, 1}, {7, 1}, {100, 3}, {1000, 32}, {1001, 1000}, {4097, 0}};
  WorkerPool workers(4);
  for (WorkerPool* pool : {&workers, static_cast<WorkerPool*>(nullptr)}) {
    for (const Case& c : cases) {
      // Chunks must not overlap, so the unlocked increments touch separate elements; an item
      // missed or visited twice leaves a count other than 1.
      std::vector<int> seen(c.n, 0);
      ParallelChunks(pool, c.n, c.minChunk, [&](size_t begin, size_t end) {
        ASSERT_LE(begin, end);
        ASSERT_LE(end, c.n);
        for (size_t i = begin; i < end; ++i) ++seen[i];
      });
      EXPECT_EQ(std::vector<int>(c.n, 1), seen) << c.n << " " << c.minChunk << " " << pool;
    }
  }
}

TEST(ParallelTest, FailuresComeBackToTheCaller) {
  WorkerPool workers(4);
  WorkerPool* pool = &workers;
  EXPECT_THROW(ParallelChunks(pool, 1000, 1,
                              [](size_t begin, size_t) {
                                // Throws only in chunks after the first, so the test needs the
                                // range to be split: one chunk from 0 to 1000 would not throw.
                                if (begin > 0) throw std::runtime_error("chunk");
                              }),
               std::runtime_error);

  Offloaded<std::string> value(pool, [] { return std::string("done"); });
  EXPECT_EQ(value.Get(), "done");
  Offloaded<int> failing(pool, []() -> int { throw std::runtime_error("offloaded"); });
  EXPECT_THROW(failing.Get(), std::runtime_error);

  // Dropped unasked: computed at most once, and never after the drop.
  std::atomic<int> runs{0};
  for (int i = 0; i < 100; ++i) {
    Offloaded<int> dropped(pool, [&] { return ++runs; });
  }
  const int afterDrops = runs.load();
  EXPECT_LE(afterDrops, 100);
  ParallelChunks(pool, 64, 1, [](size_t, size_t) {});  // gives queued tasks their chance to run
  EXPECT_EQ(runs.load(), afterDrops);
}

}  // namespace
}  // namespace orrery
