// The connections open when a drain begins, so that it can close the idle
// ones, let the busy ones finish, and tell when the last of them has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace orrery {

// Thread-safe.
class DrainTracker {
 public:
  // A connection was accepted; the id stays open until Remove.
  uint64_t Add();
  // Called, on the drain's thread, when a drain begins while the connection is
  // open; it must only hand the work to the connection's own executor.
  void Watch(uint64_t id, std::function<void()> onDrain);
  void Remove(uint64_t id);
  bool IsOpen(uint64_t id) const;

  // Calls every watcher; done runs once no connection is left, at once when
  // none is open. Gives the number open. Only the first call counts.
  size_t BeginDrain(std::function<void()> done);
  bool Draining() const;

  // One request answered since the drain began.
  void CountFinished();
  uint64_t Finished() const;
  size_t Open() const;

 private:
  mutable std::mutex mu_;
  uint64_t next_ = 0;
  std::unordered_map<uint64_t, std::function<void()>> open_;
  bool draining_ = false;
  std::function<void()> done_;
  uint64_t finished_ = 0;
};

}  // namespace orrery
