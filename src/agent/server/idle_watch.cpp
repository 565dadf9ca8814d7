/*
 * Keeps deadlines in an ordered map and lets one thread sleep until the first, take that entry out
 * and ask its object, with the mutex released, for the next deadline to put back. New watches and
 * the destructor change the shared state under the same mutex, then wake the thread.
 */
#include "agent/server/idle_watch.hpp"

#include <utility>

namespace qorin::agent::server {

IdleWatch::~IdleWatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void IdleWatch::watch(std::weak_ptr<Watched> watched, Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  const bool earliest = entries_.empty() || deadline < entries_.begin()->first;
  entries_.emplace(deadline, std::move(watched));
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  // A later deadline needs no wake-up: the thread reads the map again after its current sleep.
  if (earliest) wake_.notify_all();
}

void IdleWatch::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (entries_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const auto due = entries_.begin()->first;
    if (Clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    // This strong reference keeps the object alive through the unlocked call below.
    std::shared_ptr<Watched> watched = entries_.begin()->second.lock();
    entries_.erase(entries_.begin());
    if (!watched) continue;
    // Unlocked: ending a call takes the call's own lock, under which a
    // new watch may be asked for.
    lock.unlock();
    const auto next = watched->expire_if_idle(Clock::now());
    lock.lock();
    if (next) entries_.emplace(*next, watched);
  }
}

}  // namespace qorin::agent::server
