/*
 * Keeps one atomic flag per account and hands out guards that free it when dropped. A taker with
 * precedence also raises a mark and counts rounds in the same cell, while it repeatedly ends the
 * holder's work and retries. The interrupted work reads that mark and count through the query
 * functions at the end to learn why it failed.
 */
#include "ops/accounts/account_lock.hpp"

#include <algorithm>
#include <cstdint>
#include <thread>

namespace qorin::ops::accounts {

// Constant-initialised, so it is usable even from other static initialisers; the map sits in an
// optional because it cannot be built that early.
constinit AccountLockRegistry ACCOUNT_LOCKS;

bool AccountLockCell::try_take() noexcept {
  bool expected = false;
  // A failed try may be relaxed, since a refused caller goes on to read nothing the lock protects.
  return held_.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                       std::memory_order_relaxed);
}

void AccountLockCell::release() noexcept { held_.store(false, std::memory_order_release); }

void AccountLockGuard::drop() noexcept {
  if (cell_) cell_->release();
  // ending_ points into the cell, which cell_ still keeps alive here.
  if (ending_ != nullptr) --*ending_;
  ending_ = nullptr;
}

AccountLockGuard& AccountLockGuard::operator=(AccountLockGuard&& other) noexcept {
  if (this != &other) {
    // The lock held so far is freed before the other one is taken over.
    drop();
    cell_ = std::move(other.cell_);
    ending_ = std::exchange(other.ending_, nullptr);
  }
  return *this;
}

AccountLockGuard::~AccountLockGuard() { drop(); }

std::shared_ptr<AccountLockCell> AccountLockRegistry::cell_for(std::string_view account) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!cells_) cells_.emplace();
  auto found = cells_->find(std::string(account));
  if (found == cells_->end()) {
    if (cells_->size() >= sweep_at_) {
      // Held by the registry alone: no guard holds it and no taker waits on
      // it, and none can get it but through this mutex.
      std::erase_if(*cells_, [](const auto& entry) { return entry.second.use_count() == 1; });
      // If 50 cells survive, the next sweep comes at 100 entries; if 10 survive, at 64. Doubling
      // keeps sweeps rare while many accounts are in use.
      sweep_at_ = std::max<std::size_t>(64, 2 * cells_->size());
    }
    found = cells_->emplace(std::string(account), std::make_shared<AccountLockCell>()).first;
  }
  // The copy is made under the mutex and raises the use count, so a sweep cannot remove the cell
  // before the caller tries it.
  return found->second;
}

std::shared_ptr<AccountLockCell> AccountLockRegistry::existing_cell(std::string_view account) const {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!cells_) return nullptr;
  auto found = cells_->find(std::string(account));
  return found == cells_->end() ? nullptr : found->second;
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

namespace {
std::atomic<std::int64_t> g_precedence_wait_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kPrecedenceWait).count()};
}  // namespace

void testing::set_precedence_wait(std::chrono::milliseconds wait) { g_precedence_wait_ms = wait.count(); }

std::optional<AccountLockGuard> take_account_lock_first(const core::validation::AccountName& account,
                                                        Precedence why,
                                                        const std::function<void()>& end_running_work) {
  const std::chrono::milliseconds wait{g_precedence_wait_ms.load()};
  if (auto guard = take_account_lock(account)) return guard;
  // Holding the cell keeps it in the registry, so the guard taken later is on this same cell and
  // the mark stays valid.
  auto cell = ACCOUNT_LOCKS.cell(account.as_str());
  std::atomic<int>& mark = why == Precedence::Deletion ? cell->deleting : cell->locking;
  ++mark;
  std::optional<AccountLockGuard> guard;
  const auto give_up = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Reason first, then the count, and both before the work is ended: work that fails in this
    // round already finds them.
    cell->last_round.store(static_cast<int>(why));
    cell->rounds.fetch_add(1);
    end_running_work();
    guard = take_account_lock(account);
    // Checked after a try, so even a zero wait gives one round and one retry.
    if (guard || std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // A holder that let go during the pause is noticed without ending work again.
    guard = take_account_lock(account);
    if (guard) break;
  }
  if (!guard) {
    --mark;
    return guard;
  }
  // The mark stays with the guard: the interrupted work, answering after it
  // let go, still finds why.
  guard->ending_ = &mark;
  return guard;
}

std::optional<Precedence> account_work_ending(std::string_view account) {
  auto cell = ACCOUNT_LOCKS.existing_cell(account);
  if (!cell) return std::nullopt;
  if (cell->deleting.load() > 0) return Precedence::Deletion;
  if (cell->locking.load() > 0) return Precedence::LoginLock;
  return std::nullopt;
}

std::uint64_t account_work_rounds(std::string_view account) {
  auto cell = ACCOUNT_LOCKS.existing_cell(account);
  return cell ? cell->rounds.load() : 0;
}

std::optional<Precedence> account_work_ended_since(std::string_view account, std::uint64_t since) {
  auto cell = ACCOUNT_LOCKS.existing_cell(account);
  // Work that read 3 at its start and finds 5 now was interrupted, provided a mark is still up.
  if (!cell || cell->rounds.load() == since) return std::nullopt;
  if (cell->deleting.load() == 0 && cell->locking.load() == 0) return std::nullopt;
  // With both kinds of taker waiting, the latest round decides, unlike account_work_ending, which
  // puts a deletion first.
  return static_cast<Precedence>(cell->last_round.load());
}

}  // namespace qorin::ops::accounts
