// The agent's own long work for one account (an archive, an unpack, a walk
// of its home, a dump, a load), made reachable by the account's deletion and
// the locking of its logins, which end it as they end the account's own
// processes rather than wait behind it.
//
// Work opens an AccountWorkScope on its thread for as long as it runs. While
// a scope is open on a thread:
//   - every program child the thread starts (ChildCommand::spawn, and so
//     every program the agent runs as root, as an account or as its worker)
//     leads a process group of its own and is registered with the scope
//     until it has exited (it is unregistered before it is reaped, so the
//     group id it names is never anyone else's);
//   - walks of core (walk_tree) end at their next directory once the scope is
//     cancelled, but for removals: clean-up after the ended work still runs
//     on its thread, and runs to its end.
// cancel_account_work(account) marks every open scope of the account
// cancelled and sends SIGKILL to every registered group: what is left is
// what a kill of the daemon at that step would leave, less the daemon, so
// the work's own failure path and the recovery of its area take it from
// there. A cancelled scope starts no new program (spawn fails with
// ECANCELED), so the work fails at its next step instead of going on.
//
// Scopes do not nest on one thread (the inner one is the one in force
// until it closes). The registry is one mutex and a list; it is held only
// to add, remove or cancel, never across a wait.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qorin::core {

class AccountWorkScope {
 public:
  explicit AccountWorkScope(std::string_view account);
  AccountWorkScope(const AccountWorkScope&) = delete;
  AccountWorkScope& operator=(const AccountWorkScope&) = delete;
  ~AccountWorkScope();

  // Whether the account's deletion or login lock has ended this work.
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

 private:
  friend class AccountWorkRegistry;
  std::string account_;
  std::atomic<bool> cancelled_{false};
  // Process groups started under the scope and not yet exited (registry mutex).
  std::vector<pid_t> groups_;
  AccountWorkScope* previous_ = nullptr;
};

// Ends the agent's work for `account`: every open scope of the account is
// cancelled and every group it registered is killed. The number of scopes
// reached. Never waits.
std::size_t cancel_account_work(std::string_view account);

// The scope open on the calling thread, or null.
AccountWorkScope* current_account_work() noexcept;
// Whether the calling thread's scope (if any) is cancelled.
bool account_work_cancelled() noexcept;

namespace detail {
// For the spawner: registers the group `pgid` with `scope`; false when the
// scope was cancelled meanwhile, in which case the group has been killed.
bool register_account_child(AccountWorkScope& scope, pid_t pgid) noexcept;
// Drops `pgid` from `scope`; called once the child has exited and before it
// is reaped.
void unregister_account_child(AccountWorkScope& scope, pid_t pgid) noexcept;
}  // namespace detail

}  // namespace qorin::core
