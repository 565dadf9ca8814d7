#include "core/priv/uid_processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/priv/account_child.hpp"
#include "core/priv/proc_text.hpp"
#include "core/process/directory_names.hpp"
#include "core/process/unique_fd.hpp"

namespace qorin::core::privs {
namespace {

using proc_text::field;
using proc_text::is_blank;
using proc_text::is_pid;

// Reads one file of a process whole (up to the cap); nothing when the
// process is gone or the file cannot be read.
std::optional<std::string> read_proc_file(int proc_dir, const char* pid, const char* file) {
  const std::string path = std::string(pid) + "/" + file;
  return proc_text::read_at(proc_dir, path.c_str());
}

}  // namespace

bool status_runs_as(std::string_view status, std::uint32_t uid) noexcept {
  const auto state = field(status, "State");
  if (state) {
    std::size_t i = 0;
    while (i < state->size() && is_blank((*state)[i])) ++i;
    // Zombies and dead tasks hold nothing and can do nothing; only their
    // parent can make them go.
    if (i < state->size() && ((*state)[i] == 'Z' || (*state)[i] == 'X')) return false;
  }
  const auto ids = field(status, "Uid");
  if (!ids) return false;
  std::string_view rest = *ids;
  // Real, effective and saved; the fourth (file system) uid is not the
  // process's identity for signals.
  for (int n = 0; n < 3; ++n) {
    std::size_t i = 0;
    while (i < rest.size() && is_blank(rest[i])) ++i;
    rest.remove_prefix(i);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc() || end == rest.data()) return false;
    if (value == uid) return true;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  }
  return false;
}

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

Result<std::uint32_t, IoError> count_processes_of(std::uint32_t uid,
                                                  std::optional<std::uint64_t> started_by) {
  const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return Err{IoError::last()};
  auto names = directory_names(proc.get());
  if (!names) return Err{names.error()};
  std::uint32_t count = 0;
  for (const std::string& pid : *names) {
    if (!is_pid(pid.c_str())) continue;
    const auto status = read_proc_file(proc.get(), pid.c_str(), "status");
    if (!status || !status_runs_as(*status, uid)) continue;
    if (started_by) {
      const auto stat = read_proc_file(proc.get(), pid.c_str(), "stat");
      const auto start = stat ? stat_start_ticks(*stat) : std::nullopt;
      if (!start || *start >= *started_by) continue;
    }
    ++count;
  }
  return count;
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
