#include "agent/server/blocking_pool.hpp"

#include <system_error>
#include <thread>

namespace qorin::agent::server {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { shutdown_and_wait(); }

BlockingPool& BlockingPool::global() {
  // Never destroyed: detached workers may still be leaving when statics go.
  static auto* pool = new BlockingPool();
  return *pool;
}

bool BlockingPool::submit(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(work));
  if (queue_.size() > idle_ && live_ < max_threads_) {
    ++live_;
    try {
      std::thread([this] { worker(); }).detach();
    } catch (const std::system_error&) {
      // No thread now: the work waits for a running one to come free.
      --live_;
      if (live_ == 0) {
        // Nobody would ever run it; run it here rather than lose it.
        auto item = std::move(queue_.back());
        queue_.pop_back();
        ++running_;
        lock.unlock();
        try {
          item();
        } catch (...) {
        }
        lock.lock();
        --running_;
        all_done_.notify_all();
        return true;
      }
    }
  }
  work_ready_.notify_one();
  return true;
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (queue_.empty()) {
      if (closed_) break;
      ++idle_;
      bool woke = work_ready_.wait_for(lock, keep_alive_,
                                       [this] { return !queue_.empty() || closed_; });
      --idle_;
      if (!woke) break;  // idle long enough: give the thread back
      continue;
    }
    auto item = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      item();
    } catch (...) {
    }
    item = nullptr;  // release captured state before counting the work as done
    lock.lock();
    --running_;
  }
  --live_;
  all_done_.notify_all();
}

void BlockingPool::shutdown_and_wait() {
  std::deque<std::function<void()>> dropped;
  std::unique_lock lock(mutex_);
  closed_ = true;
  dropped.swap(queue_);
  work_ready_.notify_all();
  all_done_.wait(lock, [this] { return live_ == 0 && running_ == 0; });
  lock.unlock();
  dropped.clear();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return live_;
}

std::size_t BlockingPool::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace qorin::agent::server
