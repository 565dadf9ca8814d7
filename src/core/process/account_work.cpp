/*
 * Ties process groups to the account they work for, so that one call can kill those registered. A
 * scope enters the registry when constructed and becomes its thread's current one; cancel marks
 * the account's open scopes and kills their groups. One mutex covers the scope list and the group
 * lists, so a group added to an open scope is either seen by cancel or meets the cancelled flag.
 */
#include "core/process/account_work.hpp"

#include <signal.h>

#include <algorithm>
#include <mutex>

namespace qorin::core {

class AccountWorkRegistry {
 public:
  static void open(AccountWorkScope* scope) {
    std::lock_guard hold(mutex());
    scopes().push_back(scope);
  }

  static void close(AccountWorkScope* scope) {
    std::lock_guard hold(mutex());
    auto& all = scopes();
    all.erase(std::remove(all.begin(), all.end(), scope), all.end());
  }

  static std::size_t cancel(std::string_view account) {
    // Held through the kills: remove waits for it, so a group unregistered before its leader is
    // reaped cannot have its id reused while this loop signals it.
    std::lock_guard hold(mutex());
    std::size_t reached = 0;
    for (AccountWorkScope* scope : scopes()) {
      if (scope->account_ != account) continue;
      scope->cancelled_.store(true, std::memory_order_release);
      // Every registered group's leader is unreaped, so its id still names
      // that group alone.
      for (const pid_t group : scope->groups_) ::kill(-group, SIGKILL);
      ++reached;
    }
    return reached;
  }

  static bool add(AccountWorkScope& scope, pid_t group) noexcept {
    std::lock_guard hold(mutex());
    // Only the address is compared until the scope is found open, because a closed one may already
    // be destroyed; the group then runs on unregistered.
    if (!open_scope(&scope)) return true;
    // A group forked before the cancel but added after it was missed by that kill, so it is killed
    // here.
    if (scope.cancelled()) {
      ::kill(-group, SIGKILL);
      return false;
    }
    try {
      scope.groups_.push_back(group);
    } catch (...) {
      // Not registered, it could not be ended: it is not run.
      ::kill(-group, SIGKILL);
      return false;
    }
    return true;
  }

  static void remove(AccountWorkScope& scope, pid_t group) noexcept {
    std::lock_guard hold(mutex());
    if (!open_scope(&scope)) return;
    auto& groups = scope.groups_;
    groups.erase(std::remove(groups.begin(), groups.end(), group), groups.end());
  }

 private:
  static bool open_scope(const AccountWorkScope* scope) {
    const auto& all = scopes();
    return std::find(all.begin(), all.end(), scope) != all.end();
  }
  // Made on first use and never destroyed: a pool thread may still close a
  // scope while the process exits.
  static std::mutex& mutex() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::vector<AccountWorkScope*>& scopes() {
    static auto* s = new std::vector<AccountWorkScope*>;
    return *s;
  }
};

namespace {
thread_local AccountWorkScope* t_current = nullptr;
}  // namespace

AccountWorkScope::AccountWorkScope(std::string_view account) : account_(account), previous_(t_current) {
  AccountWorkRegistry::open(this);
  t_current = this;
}

AccountWorkScope::~AccountWorkScope() {
  // Scopes on one thread nest: the inner one must end first, on the thread that made it, or
  // t_current would be left at the wrong scope.
  t_current = previous_;
  AccountWorkRegistry::close(this);
}

std::size_t cancel_account_work(std::string_view account) { return AccountWorkRegistry::cancel(account); }

AccountWorkScope* current_account_work() noexcept { return t_current; }

bool account_work_cancelled() noexcept { return t_current != nullptr && t_current->cancelled(); }

bool detail::register_account_child(AccountWorkScope& scope, pid_t pgid) noexcept {
  return AccountWorkRegistry::add(scope, pgid);
}

void detail::unregister_account_child(AccountWorkScope& scope, pid_t pgid) noexcept {
  AccountWorkRegistry::remove(scope, pgid);
}

}  // namespace qorin::core
