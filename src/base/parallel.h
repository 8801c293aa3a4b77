// Splitting CPU-bound work on independent items over a few threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

namespace orrery {

// Runs work(begin, end) over contiguous chunks of [0, n), at most a few at
// once, the calling thread taking the first; returns when all are done.
// Ranges below two chunks of minChunk items run on the caller alone, and so
// does any chunk no thread could be started for. work must not throw and
// must touch only the items of its own range.
inline void ParallelChunks(size_t n, size_t minChunk,
                           const std::function<void(size_t begin, size_t end)>& work) {
  // More threads than this gain little per request and crowd out others.
  constexpr size_t kMaxThreads = 8;
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  const size_t chunks =
      std::min({std::min(cores, kMaxThreads), n / std::max<size_t>(minChunk, 1)});
  if (chunks < 2) {
    if (n > 0) work(0, n);
    return;
  }
  const size_t per = (n + chunks - 1) / chunks;
  std::vector<std::future<void>> others;
  std::vector<std::pair<size_t, size_t>> inline_;
  for (size_t begin = per; begin < n; begin += per) {
    const size_t end = std::min(n, begin + per);
    try {
      others.push_back(std::async(std::launch::async, [&work, begin, end] { work(begin, end); }));
    } catch (const std::system_error&) {
      inline_.emplace_back(begin, end);
    }
  }
  work(0, std::min(n, per));
  for (const auto& [begin, end] : inline_) work(begin, end);
  for (std::future<void>& f : others) f.get();
}

}  // namespace orrery
