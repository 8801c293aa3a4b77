#include "base/parallel.h"

#include <algorithm>

namespace orrery {

size_t WorkerPool::DefaultSize() {
  // More threads than this gain little per request and crowd out others.
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
}

WorkerPool::WorkerPool(size_t threads) {
  for (size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      break;  // fewer workers; callers do the rest themselves
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::Post(std::function<void()> task) {
  if (threads_.empty()) return;  // every poster also runs its own work
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void ParallelChunks(WorkerPool* pool, size_t n, size_t minChunk,
                    const std::function<void(size_t begin, size_t end)>& work) {
  const size_t workers = pool != nullptr ? pool->Size() : 0;
  const size_t wanted = std::min(workers + 1, n / std::max<size_t>(minChunk, 1));
  if (wanted < 2) {
    if (n > 0) work(0, n);
    return;
  }
  const size_t per = (n + wanted - 1) / wanted;
  // Rounding per up can leave fewer chunks than wanted; none may be empty.
  const size_t chunks = (n + per - 1) / per;
  struct Shared {
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::mutex mu;
    std::exception_ptr error;
  };
  auto shared = std::make_shared<Shared>();
  // Helpers that come late find nothing left and touch only `shared`.
  auto take = [shared, &work, n, per, chunks] {
    for (size_t c = shared->next++; c < chunks; c = shared->next++) {
      try {
        work(c * per, std::min(n, (c + 1) * per));
      } catch (...) {
        std::lock_guard<std::mutex> lock(shared->mu);
        if (!shared->error) shared->error = std::current_exception();
      }
      if (++shared->done == chunks) shared->done.notify_all();
    }
  };
  for (size_t i = 1; i < chunks; ++i) pool->Post(take);
  take();
  for (size_t d = shared->done.load(); d != chunks; d = shared->done.load()) shared->done.wait(d);
  if (shared->error) std::rethrow_exception(shared->error);
}

}  // namespace orrery
