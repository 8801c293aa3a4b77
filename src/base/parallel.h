// CPU-bound work on independent items, spread over a few threads that live
// as long as the process, so that no request pays for starting threads. The
// process makes one WorkerPool in main and hands it to whoever spreads work;
// wherever none is given (nullptr), the caller does all the work itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace orrery {

// A few worker threads taking queued tasks in order; tasks must not throw.
class WorkerPool {
 public:
  // Fewer threads when the system refuses more.
  explicit WorkerPool(size_t threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // The size for a serving process: the cores, at most eight.
  static size_t DefaultSize();

  size_t Size() const { return threads_.size(); }
  void Post(std::function<void()> task);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// f() computed on a worker of pool if one gets to it first, otherwise by
// Get() on the caller; so waiting for a busy pool never deadlocks. An exception of
// f() comes out of Get(). Dropped unasked, a result still being computed is
// waited for, one not yet started is never computed.
template <class T>
class Offloaded {
 public:
  Offloaded(WorkerPool* pool, std::function<T()> f) : state_(std::make_shared<State>()) {
    state_->f = std::move(f);
    if (pool != nullptr) pool->Post([s = state_] { s->runIfPending(); });
  }
  Offloaded(Offloaded&&) = default;
  Offloaded& operator=(Offloaded&&) = default;
  ~Offloaded() {
    if (!state_) return;
    int expected = kPending;
    if (!state_->phase.compare_exchange_strong(expected, kDone)) state_->waitDone();
  }

  // Once only.
  T Get() {
    state_->runIfPending();
    state_->waitDone();
    std::shared_ptr<State> s = std::move(state_);
    if (s->error) std::rethrow_exception(s->error);
    return std::move(*s->value);
  }

 private:
  static constexpr int kPending = 0, kRunning = 1, kDone = 2;
  struct State {
    std::function<T()> f;
    std::atomic<int> phase{kPending};
    std::optional<T> value;
    std::exception_ptr error;

    void runIfPending() {
      int expected = kPending;
      if (!phase.compare_exchange_strong(expected, kRunning)) return;
      try {
        value.emplace(f());
      } catch (...) {
        error = std::current_exception();
      }
      f = nullptr;
      phase.store(kDone);
      phase.notify_all();
    }
    void waitDone() {
      for (int p = phase.load(); p != kDone; p = phase.load()) phase.wait(p);
    }
  };
  std::shared_ptr<State> state_;
};

// Runs work(begin, end) over contiguous chunks of [0, n) on pool, the caller
// taking chunks too, and returns when all are done. Ranges below two chunks of
// minChunk items run on the caller alone. work must touch only the items of
// its own range; an exception from it comes out here once all chunks ended.
void ParallelChunks(WorkerPool* pool, size_t n, size_t minChunk,
                    const std::function<void(size_t begin, size_t end)>& work);

}  // namespace orrery
