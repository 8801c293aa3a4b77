// Client connections held against the descriptor limit. Each connection
// takes one descriptor; the database pool and the log need theirs too, so
// the server keeps a reserve free and, when a new connection would eat into
// it, closes the connection that has been waiting longest for a request
// instead of letting accepts fail for everyone.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>

#include "base/error.h"

namespace orrery {

// Raises the soft RLIMIT_NOFILE to the hard limit; gives the soft limit in
// force afterwards.
Result<rlim_t> RaiseDescriptorLimit();

// Descriptors the process has open now.
size_t OpenDescriptorCount();

// Thread-safe. Entries are made and dropped by their connections; close
// callbacks run under no lock of the table's and must only start the close
// (the connection drops its entry once it has ended).
class ConnectionTable {
 public:
  struct Record {
    std::function<void()> close;
    bool idle = false;
    bool closing = false;
    std::chrono::steady_clock::time_point since;  // idle since, when idle
  };
  using Handle = std::list<Record>::iterator;

  // Room for this many connections; at least one.
  explicit ConnectionTable(size_t capacity);

  // Registers a new connection. False when it takes the table past its
  // capacity and no idle connection could be closed for it: the caller then
  // drops the new one (its entry is already gone).
  bool Add(std::function<void()> close, Handle& handle);
  void Remove(Handle handle);
  // A connection waits for a request (idle) or works on one.
  void SetIdle(Handle handle, bool idle);
  // Starts closing the connection idle longest; false when none is idle.
  bool CloseOldestIdle();

  size_t Capacity() const { return capacity_; }
  size_t Size();

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::list<Record> records_;
  size_t live_ = 0;  // entries not yet being closed
};

}  // namespace orrery
