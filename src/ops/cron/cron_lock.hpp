// The per-account cron lock: the changing cron operations of one account,
// and the removal of its crontab by account deletion, run one after another.
// Unlike the per-account operation lock it waits: a second change to the
// same account queues behind the first and then sees its result (its
// duplicate and allowance checks included).
//
// A guard may be released on another thread than the one that took it, so
// each account's lock is a flag under a mutex and a condition variable, not
// a held std::mutex. The registry maps each account name to its lock; an
// entry is made on first use and never removed, so one name means one lock
// for the life of the process. The registry's own mutex is held only to
// find or make the entry, never while a lock is waited for.
//
// Call it from blocking work only (it blocks the calling thread). Lock
// order: the per-account operation lock first, then this one. Not
// re-entrant: a holder that asks again waits for ever.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/validation/name.hpp"

namespace qorin::ops::cron {

// One account's lock.
class CronLockCell {
 public:
  // Waits until the lock is free, then holds it.
  void take();
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  bool held_ = false;
};

// The held lock of one account; dropping it lets the next waiter in.
class CronLockGuard {
 public:
  CronLockGuard(CronLockGuard&& other) noexcept = default;
  CronLockGuard& operator=(CronLockGuard&& other) noexcept;
  CronLockGuard(const CronLockGuard&) = delete;
  CronLockGuard& operator=(const CronLockGuard&) = delete;
  ~CronLockGuard();

 private:
  friend class CronLockRegistry;
  explicit CronLockGuard(std::shared_ptr<CronLockCell> cell) noexcept : cell_(std::move(cell)) {}
  std::shared_ptr<CronLockCell> cell_;
};

class CronLockRegistry {
 public:
  constexpr CronLockRegistry() = default;
  CronLockRegistry(const CronLockRegistry&) = delete;
  CronLockRegistry& operator=(const CronLockRegistry&) = delete;

  // Finds or makes the account's lock, then waits for it.
  CronLockGuard lock(std::string_view account);
  // The number of names that have an entry.
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::unordered_map<std::string, std::shared_ptr<CronLockCell>>> cells_;
};

// The one process-wide registry.
extern constinit CronLockRegistry ACCOUNT_LOCKS;

// Waits for the account's lock in ACCOUNT_LOCKS and returns it held.
CronLockGuard cron_lock(const core::validation::AccountName& account);

}  // namespace qorin::ops::cron
