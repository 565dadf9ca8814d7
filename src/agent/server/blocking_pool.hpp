// The pool that runs blocking host work, never on gRPC's callback threads.
// Threads are started on demand up to a limit (512 for the daemon); work
// beyond that waits in the queue for a free thread. Idle threads end after a
// while, so an idle daemon holds none.
//
// Work is never cancelled once it has started. `shutdown_and_wait` discards
// work still queued (it never starts) and waits, without a time limit, for
// every started piece to return; the process exit goes through it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace qorin::agent::server {

class BlockingPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 512;

  explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Queues `work`; false (and `work` dropped) once the pool has shut down.
  // An exception escaping `work` is swallowed: callers that care catch their own.
  bool submit(std::function<void()> work);

  // Discards queued work and waits until every started piece has returned.
  void shutdown_and_wait();

  std::size_t threads() const;
  std::size_t running() const;

  // The daemon's one pool, for the life of the process.
  static BlockingPool& global();

 private:
  void worker();

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool closed_ = false;
};

}  // namespace qorin::agent::server
