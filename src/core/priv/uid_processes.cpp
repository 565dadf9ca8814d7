#include "core/priv/uid_processes.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <mutex>

#include "core/priv/account_child.hpp"
#include "core/proc/status.hpp"

namespace qorin::core::privs {
using proc::is_blank;

std::optional<std::uint64_t> stat_start_ticks(std::string_view stat) noexcept {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Fields 3 (the state) to 22 (the start) follow the name.
  for (int field = 3;; ++field) {
    std::size_t i = 0;
    while (i < rest.size() && is_blank(rest[i])) ++i;
    rest.remove_prefix(i);
    std::size_t end = 0;
    while (end < rest.size() && !is_blank(rest[end]) && rest[end] != '\n') ++end;
    if (end == 0) return std::nullopt;
    if (field == 22) {
      std::uint64_t value = 0;
      const auto [stop, ec] = std::from_chars(rest.data(), rest.data() + end, value);
      if (ec != std::errc() || stop != rest.data() + end) return std::nullopt;
      return value;
    }
    rest.remove_prefix(end);
  }
}

std::uint64_t boot_ticks_now() noexcept {
  struct timespec now {};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const long per_second = ::sysconf(_SC_CLK_TCK);
  const auto hz = static_cast<std::uint64_t>(per_second > 0 ? per_second : 100);
  return static_cast<std::uint64_t>(now.tv_sec) * hz +
         static_cast<std::uint64_t>(now.tv_nsec) * hz / 1000000000u;
}

Result<void, PrivError> kill_every_process_as(const AccountIds& ids) {
  if (ids.uid == 0) return Err{PrivError(PrivError::Kind::RootUser)};
  if (ids.gid == 0) return Err{PrivError(PrivError::Kind::RootGroup)};
  // The killer's kill also reaches whatever else has the killer uid as its
  // real or saved uid: only another killer could, so one runs at a time.
  static std::mutex one_killer;
  // It makes one system call after taking its identity.
  constexpr std::chrono::seconds kKillerBudget{5};
  const std::lock_guard lock(one_killer);
  // The killer's first call with the account's effective uid. Linux leaves
  // the caller itself out of kill(-1); ESRCH (nothing to signal) is success.
  return detail::fork_with_settings(
      ids,
      []() noexcept {
        ::kill(-1, SIGKILL);
        return true;
      },
      detail::ChildSpec{detail::Role::Killer, {}, kKillerBudget});
}

}  // namespace qorin::core::privs
