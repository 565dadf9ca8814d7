// The pool that runs blocking host work, never on gRPC's callback threads.
// Threads are started on demand up to a limit (512 for the daemon); work
// beyond that waits in the queue for a free thread. Idle threads end after a
// while, so an idle daemon holds none.
//
// Work that names an account (`submit_for`) takes at most kAccountShare of
// the threads at once: the account's further work waits beside the queue,
// holding no thread, and is queued as the account's earlier work returns, so
// an account whose work hangs (a child of its own that it stopped, a slow
// walk of its home) never delays another account's work or work that names
// none. Past kAccountWaiting waiting pieces the account's next piece is
// refused as Busy instead.
//
// Work that lasts as long as its client wants (a log tail: `submit_follow`)
// would hold an account's share for good, so it is counted apart: at most
// kAccountFollows pieces per account and kHostFollows in all run at once,
// and one more is refused at once rather than queued, so tails never take
// the threads that other accounts' calls need.
//
// Work is never cancelled once it has started. `shutdown_and_wait` discards
// work still queued or waiting (it never starts) and waits for every started
// piece to return; the daemon's exit waits so at most until its stop budget
// runs out (a piece held by something a tenant controls would otherwise hold
// the exit), and then ends the process with the pieces still running.
// When every piece has returned, the threads themselves have ended too:
// what a thread frees as it ends (a library's per-thread state) is freed
// before the exit, not raced by it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qorin::agent::server {

class BlockingPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 512;
  // The threads one account's work may hold at once: a small slice of the
  // daemon's 512, so that even 60 accounts at their bound leave threads over.
  static constexpr std::size_t kAccountShare = 8;
  // The pieces of one account's work that may wait for its share.
  static constexpr std::size_t kAccountWaiting = 1024;
  // Follows (log tails) one account, and the whole host, may have at once.
  static constexpr std::size_t kAccountFollows = 4;
  static constexpr std::size_t kHostFollows = 128;

  explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Queues `work`; false (and `work` dropped) once the pool has shut down.
  // An exception escaping `work` is swallowed: callers that care catch their own.
  bool submit(std::function<void()> work);

  enum class Admission { Queued, Busy, Closed };
  // Queues `work` for `account` within the account's share, or keeps it
  // waiting until an earlier piece of the account returns. Busy (work
  // dropped) when kAccountWaiting pieces already wait; Closed (dropped) once
  // the pool has shut down.
  Admission submit_for(std::string_view account, std::function<void()> work);

  enum class FollowAdmission { Queued, AccountFull, HostFull, Closed };
  // Queues `work` for `account` as a follow when the account has fewer than
  // kAccountFollows and the host fewer than kHostFollows; the place is held
  // until `work` has returned (or has been discarded). Otherwise `work` is
  // dropped and the answer says which bound was reached.
  FollowAdmission submit_follow(std::string_view account, std::function<void()> work);
  std::size_t account_follows(std::string_view account) const;

  // Discards queued work and waits until every started piece has returned.
  void shutdown_and_wait();
  // The same, waiting at most until `deadline`: true when every started
  // piece has returned.
  bool shutdown_and_wait_until(std::chrono::steady_clock::time_point deadline);

  std::size_t threads() const;
  std::size_t running() const;
  // The pieces of `account`'s work started or queued (at most kAccountShare),
  // and those waiting for its share.
  std::size_t account_running(std::string_view account) const;
  std::size_t account_waiting(std::string_view account) const;

  // The daemon's one pool, for the life of the process.
  static BlockingPool& global();

 private:
  struct Share {
    std::size_t running = 0;
    std::deque<std::function<void()>> waiting;
  };

  bool shutdown_and_wait(std::optional<std::chrono::steady_clock::time_point> deadline);
  void worker();
  // Joins the threads that have left their loop; called with the lock held.
  void join_ended();
  // Queues `work` with `lock` held (it may be released and taken again).
  void enqueue(std::unique_lock<std::mutex>& lock, std::function<void()> work);
  // `work` that hands the account's share on when it returns.
  std::function<void()> within_share(std::string account, std::function<void()> work);
  void share_returned(const std::string& account);
  void follow_returned(const std::string& account);

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;
  // Accounts with work started, queued or waiting; an entry goes with its last piece.
  std::unordered_map<std::string, Share> shares_;
  // Follows started or queued, by account; an entry goes with its last one.
  std::unordered_map<std::string, std::size_t> follows_;
  std::size_t all_follows_ = 0;
  // Every thread the pool started and has not joined: the running ones by
  // id, and those that have left their loop and only have to end.
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> ended_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool closed_ = false;
};

}  // namespace qorin::agent::server
