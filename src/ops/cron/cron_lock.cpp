/*
 * Implements the waiting lock in two levels: the registry finds an account's cell under its own
 * mutex, then the cell is waited for and handed to a guard that releases it. A moved-from guard
 * has no cell and releases nothing.
 */
#include "ops/cron/cron_lock.hpp"

namespace qorin::ops::cron {

constinit CronLockRegistry ACCOUNT_LOCKS;

void CronLockCell::take() {
  std::unique_lock lock(mutex_);
  // The predicate covers a lock that is already free as well as spurious wake-ups.
  freed_.wait(lock, [this] { return !held_; });
  held_ = true;
}

void CronLockCell::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  freed_.notify_one();
}

CronLockGuard& CronLockGuard::operator=(CronLockGuard&& other) noexcept {
  if (this != &other) {
    if (cell_) cell_->release();
    cell_ = std::move(other.cell_);
  }
  return *this;
}

CronLockGuard::~CronLockGuard() {
  if (cell_) cell_->release();
}

CronLockGuard CronLockRegistry::lock(std::string_view account) {
  std::shared_ptr<CronLockCell> cell;
  {
    std::lock_guard lock(mutex_);
    // The map is made on first use, which lets the registry itself be constant-initialized.
    if (!cells_) cells_.emplace();
    auto& slot = (*cells_)[std::string(account)];
    if (!slot) slot = std::make_shared<CronLockCell>();
    cell = slot;
  }
  cell->take();
  return CronLockGuard(std::move(cell));
}

std::size_t CronLockRegistry::size() const {
  std::lock_guard lock(mutex_);
  return cells_ ? cells_->size() : 0;
}

CronLockGuard cron_lock(const core::validation::AccountName& account) {
  return ACCOUNT_LOCKS.lock(account.as_str());
}

}  // namespace qorin::ops::cron
