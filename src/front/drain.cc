/*
 * Tracks open connections by id and, once a drain has begun, reports when the last is gone. Remove
 * fires the stored callback when the map empties; BeginDrain fires it itself if nothing was open.
 * Callbacks run after mu_ is released, so they may call back into the tracker.
 */
#include "front/drain.h"

#include <utility>
#include <vector>

namespace orrery {

uint64_t DrainTracker::Add() {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t id = ++next_;
  // A null watcher marks an id that is open with nothing to call yet; BeginDrain counts it but
  // skips the call.
  open_.emplace(id, nullptr);
  return id;
}

void DrainTracker::Watch(uint64_t id, std::function<void()> onDrain) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = open_.find(id);
  if (it != open_.end()) it->second = std::move(onDrain);
}

void DrainTracker::Remove(uint64_t id) {
  std::function<void()> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_.erase(id);
    if (draining_ && open_.empty()) done = std::move(done_);
  }
  if (done) done();
}

bool DrainTracker::IsOpen(uint64_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_.count(id) > 0;
}

size_t DrainTracker::BeginDrain(std::function<void()> done) {
  std::vector<std::function<void()>> watchers;
  size_t open = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (draining_) return open_.size();
    draining_ = true;
    open = open_.size();
    if (open > 0) {
      done_ = std::move(done);
      for (const auto& [id, watcher] : open_) {
        // Copied, since a connection may be removed before its watcher runs; a watcher can
        // therefore still be called after Remove.
        if (watcher) watchers.push_back(watcher);
      }
    }
  }
  for (const auto& watcher : watchers) watcher();
  if (open == 0 && done) done();
  return open;
}

bool DrainTracker::Draining() const {
  std::lock_guard<std::mutex> lock(mu_);
  return draining_;
}

void DrainTracker::CountFinished() {
  std::lock_guard<std::mutex> lock(mu_);
  ++finished_;
}

uint64_t DrainTracker::Finished() const {
  std::lock_guard<std::mutex> lock(mu_);
  return finished_;
}

size_t DrainTracker::Open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_.size();
}

}  // namespace orrery
