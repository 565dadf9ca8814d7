#include "core/priv/uid_holders.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <charconv>
#include <memory>
#include <string>

#include "core/priv/proc_text.hpp"
#include "core/priv/uid_processes.hpp"
#include "core/process/directory_names.hpp"
#include "core/process/unique_fd.hpp"

namespace qorin::core::privs {
namespace {

using proc_text::field;
using proc_text::is_blank;
using proc_text::is_pid;
using proc_text::read_at;

// The first `n` numbers of a line of blank-separated decimals.
template <std::size_t N>
std::optional<std::array<std::uint32_t, N>> numbers(std::string_view rest) {
  std::array<std::uint32_t, N> values{};
  for (auto& value : values) {
    std::size_t i = 0;
    while (i < rest.size() && is_blank(rest[i])) ++i;
    rest.remove_prefix(i);
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc() || end == rest.data()) return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  }
  return values;
}

// Whether a thread other than the first of the process in `pid_dir` holds
// the ids (its first thread's own status was read already).
bool a_thread_holds(int pid_dir, const AccountIds& ids) {
  UniqueFd tasks(::openat(pid_dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tasks) return false;
  auto names = directory_names(tasks.get());
  if (!names) return false;
  for (const std::string& tid : *names) {
    if (!is_pid(tid.c_str())) continue;
    const std::string path = tid + "/status";
    const auto status = read_at(tasks.get(), path.c_str());
    if (!status) continue;
    const HeldIds held = status_holds(*status, ids);
    if (held.live && held.any) return true;
  }
  return false;
}

}  // namespace

HeldIds status_holds(std::string_view status, const AccountIds& ids) noexcept {
  HeldIds held;
  const auto state = field(status, "State");
  if (state) {
    std::size_t i = 0;
    while (i < state->size() && is_blank((*state)[i])) ++i;
    // Zombies and dead tasks hold nothing and can do nothing; only their
    // parent can make them go.
    held.live = !(i < state->size() && ((*state)[i] == 'Z' || (*state)[i] == 'X'));
  }
  const auto uid_line = field(status, "Uid");
  const auto gid_line = field(status, "Gid");
  const auto uids = uid_line ? numbers<3>(*uid_line) : std::nullopt;
  const auto gids = gid_line ? numbers<3>(*gid_line) : std::nullopt;
  if (!uids || !gids) {
    held.live = false;
    return held;
  }
  const auto [ruid, euid, suid] = *uids;
  const auto [rgid, egid, sgid] = *gids;
  held.reachable = ruid == ids.uid || suid == ids.uid;
  held.any = held.reachable || euid == ids.uid || rgid == ids.gid || egid == ids.gid || sgid == ids.gid;
  if (const auto threads = field(status, "Threads")) {
    if (const auto n = numbers<1>(*threads)) held.threads = (*n)[0];
  }
  return held;
}

Result<std::uint32_t, IoError> scan_holders(const AccountIds& ids, HolderAction action,
                                            std::optional<std::uint64_t> late_after) {
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return Err{IoError::last()};
  auto names = directory_names(proc.get());
  if (!names) return Err{names.error()};
  const std::string self = std::to_string(::getpid());
  std::uint32_t count = 0;
  for (const std::string& pid : *names) {
    if (!is_pid(pid.c_str()) || pid == self || pid == "1") continue;
    // Everything below reads and signals this one process, even once its
    // pid is reused: a descriptor of a process's /proc entry reads nothing
    // after the process ended.
    UniqueFd pid_dir(::openat(proc.get(), pid.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pid_dir) continue;
    const auto status = read_at(pid_dir.get(), "status");
    if (!status) continue;
    const HeldIds held = status_holds(*status, ids);
    if (!held.live) continue;
    if (!held.any && !(held.threads > 1 && a_thread_holds(pid_dir.get(), ids))) continue;
    bool counts = true;
    if (late_after && held.reachable) {
      const auto stat = read_at(pid_dir.get(), "stat");
      const auto start = stat ? stat_start_ticks(*stat) : std::nullopt;
      counts = start && *start < *late_after;
    }
    if (action == HolderAction::Kill) {
      // ESRCH: it ended since it was read, which is what was wanted.
      ::syscall(SYS_pidfd_send_signal, pid_dir.get(), SIGKILL, nullptr, 0u);
    }
    if (counts) ++count;
  }
  return count;
}

}  // namespace qorin::core::privs
