// The per-account operation lock: operations that change what belongs to one
// hosting account (its deletion, its logins, its PHP pools, its backups) must
// not overlap for that account. The lock is only ever tried, never waited
// for: a caller that finds the account busy is refused at once and reports
// its own area's "busy" failure. Different accounts never block each other.
//
// Each account's lock is one atomic flag, not a mutex: a guard may be moved
// to another thread and dropped there (the blocking pool hands work around),
// and a std::mutex must be unlocked by the thread that locked it. Taking is
// a compare-exchange false -> true with acquire order; dropping the guard
// stores false with release order, so whatever the holder did happens
// before whatever the next holder does.
//
// The registry maps an account name to its lock cell; an entry is removed
// only when nothing but the registry holds its cell (no guard, no taker
// waiting), so one name means one lock for as long as anyone uses it, and
// names asked about once (a call for an account that does not exist) do not
// pile up. The
// registry's own mutex is held only to find or make the entry, never while a
// cell is tried or held. Nothing is shared with other processes or kept
// across restarts.
//
// Two operations do not queue behind the account's own work: its deletion
// and the locking of its logins. Finding the account busy, they take
// precedence (take_account_lock_first): the cell says, for as long as they
// wait, that the account's work is being ended and why, and the caller's
// `end_running_work` (its processes killed, its database sessions ended) is
// run again and again until the holder, its work failed, lets go.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/validation/name.hpp"

namespace qorin::ops::accounts {

// One account's lock. Shared by the registry entry and the guard that holds it.
class AccountLockCell {
 public:
  // True when this call took the lock; false when someone holds it.
  bool try_take() noexcept;
  // Frees the lock; only the guard that took it calls this.
  void release() noexcept;
  bool held() const noexcept { return held_.load(std::memory_order_acquire); }

  // Takers that wait to end the account's work, by what they end it for.
  std::atomic<int> deleting{0};
  std::atomic<int> locking{0};
  // Rounds of ending the account's work run so far, and for what the last
  // one ran (a Precedence).
  std::atomic<std::uint64_t> rounds{0};
  std::atomic<int> last_round{0};

 private:
  std::atomic<bool> held_{false};
};

// What ends the account's running work.
enum class Precedence { Deletion, LoginLock };

// The held lock of one account. Movable (also to another thread), not
// copyable; dropping it frees the account and has no other effect.
class AccountLockGuard {
 public:
  AccountLockGuard(AccountLockGuard&& other) noexcept
      : cell_(std::move(other.cell_)), ending_(std::exchange(other.ending_, nullptr)) {}
  AccountLockGuard& operator=(AccountLockGuard&& other) noexcept;
  AccountLockGuard(const AccountLockGuard&) = delete;
  AccountLockGuard& operator=(const AccountLockGuard&) = delete;
  ~AccountLockGuard();

  // The cell this guard holds (null only in a moved-from guard).
  const AccountLockCell* cell() const noexcept { return cell_.get(); }

 private:
  friend class AccountLockRegistry;
  friend std::optional<AccountLockGuard> take_account_lock_first(const core::validation::AccountName&,
                                                                 Precedence,
                                                                 const std::function<void()>&);
  explicit AccountLockGuard(std::shared_ptr<AccountLockCell> cell) noexcept : cell_(std::move(cell)) {}
  void drop() noexcept;
  std::shared_ptr<AccountLockCell> cell_;
  // Held by a taker with precedence: the mark that says the account's work
  // is being ended, kept until its own work is done.
  std::atomic<int>* ending_ = nullptr;
};

// Account name -> that account's cell. The map is made on first use; cells
// nobody else holds are swept out as it grows.
class AccountLockRegistry {
 public:
  constexpr AccountLockRegistry() = default;
  AccountLockRegistry(const AccountLockRegistry&) = delete;
  AccountLockRegistry& operator=(const AccountLockRegistry&) = delete;

  // Finds or makes the account's cell under the registry mutex, then tries
  // it without waiting (after the mutex is released). Nothing when another
  // guard holds the account.
  std::optional<AccountLockGuard> try_lock(std::string_view account);

  // The account's cell, made when missing.
  std::shared_ptr<AccountLockCell> cell(std::string_view account) { return cell_for(account); }
  // The account's cell when it has one; never makes one.
  std::shared_ptr<AccountLockCell> existing_cell(std::string_view account) const;

  // The number of names that have an entry (for tests and diagnostics).
  std::size_t size() const;

 private:
  std::shared_ptr<AccountLockCell> cell_for(std::string_view account);

  mutable std::mutex mutex_;
  std::optional<std::unordered_map<std::string, std::shared_ptr<AccountLockCell>>> cells_;
  // The size at which the next new entry sweeps out the unused ones.
  std::size_t sweep_at_ = 64;
};

// The one process-wide registry.
extern constinit AccountLockRegistry ACCOUNT_LOCKS;

// Tries the account's lock in ACCOUNT_LOCKS. A guard, or nothing when the
// account is busy. Never waits except for the registry's short mutex; not
// re-entrant (a holder that asks again gets nothing).
std::optional<AccountLockGuard> take_account_lock(const core::validation::AccountName& account);

// How long a taker with precedence waits for the account's work to end.
inline constexpr std::chrono::seconds kPrecedenceWait{25};

// take_account_lock, and when the account is busy: marks it as being ended
// for `why`, runs `end_running_work` and tries again, every quarter second
// up to the wait (kPrecedenceWait unless a test set another). Nothing when
// the holder still holds it then. The mark goes with the returned guard.
std::optional<AccountLockGuard> take_account_lock_first(const core::validation::AccountName& account,
                                                        Precedence why,
                                                        const std::function<void()>& end_running_work);

namespace testing {
// Replaces kPrecedenceWait for the whole process (tests of callers over fake
// hosts, whose holders never let go).
void set_precedence_wait(std::chrono::milliseconds wait);
}  // namespace testing

// Whether a deletion or a login lock is ending the account's work right now
// (a deletion first). Makes no cell.
std::optional<Precedence> account_work_ending(std::string_view account);

// How many rounds of ending the account's work have run so far: read when
// a piece of the account's work starts, so that its failure can later be
// told apart from one that a deletion or a login lock caused. Makes no cell.
std::uint64_t account_work_rounds(std::string_view account);

// What ended the account's work when a round has run since `since` (a
// reading of account_work_rounds) while the taker still waits or holds the
// lock: the interrupted work answers with it. Nothing otherwise: a failure
// of the work's own keeps its own answer. Makes no cell.
std::optional<Precedence> account_work_ended_since(std::string_view account, std::uint64_t since);

}  // namespace qorin::ops::accounts
