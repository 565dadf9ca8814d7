#include "agent/server/blocking_pool.hpp"

#include <system_error>
#include <thread>

namespace qorin::agent::server {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { shutdown_and_wait(); }

BlockingPool& BlockingPool::global() {
  // Never destroyed: threads a bounded shutdown left running past the stop
  // budget may still be leaving when statics go.
  static auto* pool = new BlockingPool();
  return *pool;
}

bool BlockingPool::submit(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  if (closed_) return false;
  enqueue(lock, std::move(work));
  return true;
}

BlockingPool::Admission BlockingPool::submit_for(std::string_view account,
                                                 std::function<void()> work) {
  std::unique_lock lock(mutex_);
  if (closed_) return Admission::Closed;
  auto entry = shares_.try_emplace(std::string(account)).first;
  Share& share = entry->second;
  if (share.running < kAccountShare) {
    ++share.running;
    enqueue(lock, within_share(entry->first, std::move(work)));
    return Admission::Queued;
  }
  if (share.waiting.size() >= kAccountWaiting) return Admission::Busy;
  share.waiting.push_back(std::move(work));
  return Admission::Queued;
}

BlockingPool::FollowAdmission BlockingPool::submit_follow(std::string_view account,
                                                         std::function<void()> work) {
  std::unique_lock lock(mutex_);
  if (closed_) return FollowAdmission::Closed;
  if (all_follows_ >= kHostFollows) return FollowAdmission::HostFull;
  auto entry = follows_.try_emplace(std::string(account), 0).first;
  if (entry->second >= kAccountFollows) return FollowAdmission::AccountFull;
  ++entry->second;
  ++all_follows_;
  // Gives the place back when the work has returned, or when the queue
  // drops it unrun at shutdown.
  class Place {
   public:
    Place(BlockingPool* pool, std::string account) : pool_(pool), account_(std::move(account)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { pool_->follow_returned(account_); }

   private:
    BlockingPool* pool_;
    std::string account_;
  };
  auto place = std::make_shared<Place>(this, entry->first);
  enqueue(lock, [place = std::move(place), work = std::move(work)]() mutable {
    try {
      work();
    } catch (...) {
    }
  });
  return FollowAdmission::Queued;
}

void BlockingPool::follow_returned(const std::string& account) {
  std::lock_guard lock(mutex_);
  auto entry = follows_.find(account);
  if (entry == follows_.end()) return;
  --all_follows_;
  if (--entry->second == 0) follows_.erase(entry);
}

std::size_t BlockingPool::account_follows(std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto entry = follows_.find(std::string(account));
  return entry == follows_.end() ? 0 : entry->second;
}

std::function<void()> BlockingPool::within_share(std::string account, std::function<void()> work) {
  return [this, account = std::move(account), work = std::move(work)]() mutable {
    try {
      work();
    } catch (...) {
    }
    work = nullptr;  // release captured state before the share moves on
    share_returned(account);
  };
}

void BlockingPool::share_returned(const std::string& account) {
  std::unique_lock lock(mutex_);
  auto entry = shares_.find(account);
  if (entry == shares_.end()) return;  // shut down meanwhile
  Share& share = entry->second;
  if (closed_ || share.waiting.empty()) {
    if (--share.running == 0 && share.waiting.empty()) shares_.erase(entry);
    return;
  }
  // The returning piece's place goes to the account's oldest waiting piece,
  // behind whatever other work is queued by now.
  auto next = std::move(share.waiting.front());
  share.waiting.pop_front();
  enqueue(lock, within_share(account, std::move(next)));
}

void BlockingPool::enqueue(std::unique_lock<std::mutex>& lock, std::function<void()> work) {
  queue_.push_back(std::move(work));
  if (queue_.size() > idle_ && live_ < max_threads_) {
    join_ended();
    ++live_;
    try {
      // The new thread waits for `lock` before it looks at anything, so its
      // handle is filed before it could leave.
      std::thread thread([this] { worker(); });
      const auto id = thread.get_id();
      threads_.emplace(id, std::move(thread));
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
        item = nullptr;
        lock.lock();
        --running_;
        all_done_.notify_all();
        return;
      }
    }
  }
  work_ready_.notify_one();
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
  // A thread cannot join itself: its handle waits for the next thread
  // started, or for the shutdown, to join it.
  auto self = threads_.extract(std::this_thread::get_id());
  if (!self.empty()) ended_.push_back(std::move(self.mapped()));
  --live_;
  all_done_.notify_all();
}

void BlockingPool::join_ended() {
  // A thread in `ended_` no longer takes the pool's lock, so joining it
  // with the lock held waits only for the thread's own end.
  for (auto& thread : ended_) thread.join();
  ended_.clear();
}

void BlockingPool::shutdown_and_wait() { (void)shutdown_and_wait(std::nullopt); }

bool BlockingPool::shutdown_and_wait_until(std::chrono::steady_clock::time_point deadline) {
  return shutdown_and_wait(deadline);
}

bool BlockingPool::shutdown_and_wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::deque<std::function<void()>> dropped;
  std::unordered_map<std::string, Share> dropped_shares;
  std::unique_lock lock(mutex_);
  closed_ = true;
  dropped.swap(queue_);
  // Started pieces find their account gone when they return.
  dropped_shares.swap(shares_);
  work_ready_.notify_all();
  const auto all_returned = [this] { return live_ == 0 && running_ == 0; };
  bool returned = true;
  if (deadline) {
    returned = all_done_.wait_until(lock, *deadline, all_returned);
  } else {
    all_done_.wait(lock, all_returned);
  }
  join_ended();
  lock.unlock();
  dropped.clear();
  dropped_shares.clear();
  return returned;
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return live_;
}

std::size_t BlockingPool::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t BlockingPool::account_running(std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto entry = shares_.find(std::string(account));
  return entry == shares_.end() ? 0 : entry->second.running;
}

std::size_t BlockingPool::account_waiting(std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto entry = shares_.find(std::string(account));
  return entry == shares_.end() ? 0 : entry->second.waiting.size();
}

}  // namespace qorin::agent::server
