#include "ops/accounts/account_lock.hpp"

namespace qorin::ops::accounts {

constinit AccountLockRegistry ACCOUNT_LOCKS;

bool AccountLockCell::try_take() noexcept {
  bool expected = false;
  return held_.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                       std::memory_order_relaxed);
}

void AccountLockCell::release() noexcept { held_.store(false, std::memory_order_release); }

AccountLockGuard& AccountLockGuard::operator=(AccountLockGuard&& other) noexcept {
  if (this != &other) {
    if (cell_) cell_->release();
    cell_ = std::move(other.cell_);
  }
  return *this;
}

AccountLockGuard::~AccountLockGuard() {
  if (cell_) cell_->release();
}

std::shared_ptr<AccountLockCell> AccountLockRegistry::cell_for(std::string_view account) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!cells_) cells_.emplace();
  auto found = cells_->find(std::string(account));
  if (found == cells_->end()) {
    found = cells_->emplace(std::string(account), std::make_shared<AccountLockCell>()).first;
  }
  return found->second;
}

std::optional<AccountLockGuard> AccountLockRegistry::try_lock(std::string_view account) {
  auto cell = cell_for(account);
  if (!cell->try_take()) return std::nullopt;
  return AccountLockGuard(std::move(cell));
}

std::size_t AccountLockRegistry::size() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return cells_ ? cells_->size() : 0;
}

std::optional<AccountLockGuard> take_account_lock(const core::validation::AccountName& account) {
  return ACCOUNT_LOCKS.try_lock(account.as_str());
}

}  // namespace qorin::ops::accounts
