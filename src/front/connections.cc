/*
 * Raises the process's descriptor limit, counts its open descriptors, and keeps a mutex-guarded
 * list of connections. When Add goes over capacity, CloseOldestIdle picks a connection to close.
 * That one leaves the live count at once, though its record stays until its own Remove.
 */
#include "front/connections.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace orrery {

Result<rlim_t> RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return Error::Plain(std::string("getrlimit: ") + std::strerror(errno));
  }
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return Error::Plain(std::string("setrlimit: ") + std::strerror(errno));
    }
    lim = raised;
  }
  return lim.rlim_cur;
}

size_t OpenDescriptorCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  size_t n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n > 0 ? n - 1 : 0;  // the directory's own
}

ConnectionTable::ConnectionTable(size_t capacity) : capacity_(std::max<size_t>(1, capacity)) {}

bool ConnectionTable::Add(std::function<void()> close, Handle& handle) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    Record record;
    record.close = std::move(close);
    // List iterators outlive inserts and other erasures, so the handle holds until its own Remove.
    handle = records_.insert(records_.end(), std::move(record));
    ++live_;
    if (live_ <= capacity_) return true;
  }
  // With capacity 2, a third entry makes live_ 3 and closing an idle one brings it back to 2.
  if (CloseOldestIdle()) return true;
  Remove(handle);
  return false;
}

void ConnectionTable::Remove(Handle handle) {
  std::lock_guard<std::mutex> lock(mu_);
  // CloseOldestIdle has already counted a closing entry out; a second decrement would leave live_
  // too low.
  if (!handle->closing) --live_;
  records_.erase(handle);
}

void ConnectionTable::SetIdle(Handle handle, bool idle) {
  std::lock_guard<std::mutex> lock(mu_);
  handle->idle = idle;
  if (idle) handle->since = std::chrono::steady_clock::now();
}

bool ConnectionTable::CloseOldestIdle() {
  std::function<void()> close;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Handle oldest = records_.end();
    for (Handle it = records_.begin(); it != records_.end(); ++it) {
      if (!it->idle || it->closing) continue;
      if (oldest == records_.end() || it->since < oldest->since) oldest = it;
    }
    if (oldest == records_.end()) return false;
    oldest->closing = true;
    --live_;
    // Copied out because Remove may erase the record once the lock is gone, and calling it under
    // mu_ would deadlock if it reached Remove.
    close = oldest->close;
  }
  close();
  return true;
}

size_t ConnectionTable::Size() {
  std::lock_guard<std::mutex> lock(mu_);
  return live_;
}

}  // namespace orrery
