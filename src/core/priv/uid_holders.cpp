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

#include "core/priv/uid_processes.hpp"
#include "core/proc/pids.hpp"
#include "core/proc/status.hpp"
#include "core/process/unique_fd.hpp"

namespace qorin::core::privs {
namespace {

using proc::field;
using proc::is_blank;
using proc::read_at;
using proc::Visit;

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

// What one status text says: whether its task is live, and its real,
// effective and saved uids and gids; nothing without readable "Uid:" and
// "Gid:" lines.
struct TaskIds {
  bool live = false;
  std::array<std::uint32_t, 3> uids{};
  std::array<std::uint32_t, 3> gids{};
  std::uint32_t threads = 1;
};

std::optional<TaskIds> task_ids(std::string_view status) noexcept {
  TaskIds task;
  if (const auto state = field(status, "State")) {
    std::size_t i = 0;
    while (i < state->size() && is_blank((*state)[i])) ++i;
    // Zombies and dead tasks hold nothing and can do nothing; only their
    // parent can make them go.
    task.live = !(i < state->size() && ((*state)[i] == 'Z' || (*state)[i] == 'X'));
  }
  const auto uid_line = field(status, "Uid");
  const auto gid_line = field(status, "Gid");
  const auto uids = uid_line ? numbers<3>(*uid_line) : std::nullopt;
  const auto gids = gid_line ? numbers<3>(*gid_line) : std::nullopt;
  if (!uids || !gids) return std::nullopt;
  task.uids = *uids;
  task.gids = *gids;
  if (const auto threads = field(status, "Threads")) {
    if (const auto n = numbers<1>(*threads)) task.threads = (*n)[0];
  }
  return task;
}

// The ids a scan looks for: the uid always, the gid when there is one.
struct Wanted {
  std::uint32_t uid;
  std::optional<std::uint32_t> gid;
};

bool holds(const TaskIds& task, const Wanted& wanted) {
  const auto& u = task.uids;
  const auto& g = task.gids;
  if (u[0] == wanted.uid || u[1] == wanted.uid || u[2] == wanted.uid) return true;
  return wanted.gid && (g[0] == *wanted.gid || g[1] == *wanted.gid || g[2] == *wanted.gid);
}

// Whether a live task of the process in `pid_dir` holds the ids. The first
// thread may have ended (a zombie, whose status is the process's) while
// another runs on with the ids: each task is read.
bool a_task_holds(int pid_dir, const Wanted& wanted) {
  UniqueFd tasks(::openat(pid_dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tasks) return false;
  bool held = false;
  const auto listed = proc::for_each_pid(tasks.get(), [&](pid_t, const char* tid) {
    const std::string path = std::string(tid) + "/status";
    const auto status = read_at(tasks.get(), path.c_str());
    const auto task = status ? task_ids(*status) : std::nullopt;
    held = task && task->live && holds(*task, wanted);
    return held ? Visit::Stop : Visit::Next;
  });
  return listed && held;
}

// One process that holds the wanted ids, as a pass over /proc finds it.
struct Holder {
  const std::string& pid;
  int dir;  // its /proc entry
  const std::string& status;
  const TaskIds& first;
};

// Calls `visit` for each process below `proc` that holds `wanted` (never
// this process or pid 1); a visit returning false ends the pass.
template <class Visit>
Result<void, IoError> for_each_holder(int proc, const Wanted& wanted, Visit&& visit) {
  const pid_t self = ::getpid();
  return proc::for_each_pid(proc, [&](pid_t pid, const char* name) {
    if (pid == self || pid == 1) return proc::Visit::Next;
    // Everything below reads and signals this one process, even once its
    // pid is reused: a descriptor of a process's /proc entry reads nothing
    // after the process ended.
    UniqueFd pid_dir(::openat(proc, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pid_dir) return proc::Visit::Next;
    const auto status = read_at(pid_dir.get(), "status");
    const auto first = status ? task_ids(*status) : std::nullopt;
    if (!first) return proc::Visit::Next;
    // A zombie first thread's process is read task by task whatever its
    // thread count says: the count is what the kernel kept for it.
    const bool held = (first->live && holds(*first, wanted)) ||
                      ((first->threads > 1 || !first->live) && a_task_holds(pid_dir.get(), wanted));
    if (!held) return proc::Visit::Next;
    const std::string pid_name(name);
    return visit(Holder{pid_name, pid_dir.get(), *status, *first}) ? proc::Visit::Next : proc::Visit::Stop;
  });
}

Result<std::uint32_t, IoError> scan(int proc, const Wanted& wanted, HolderAction action,
                                    std::optional<std::uint64_t> late_after) {
  std::uint32_t count = 0;
  auto scanned = for_each_holder(proc, wanted, [&](const Holder& holder) {
    bool counts = true;
    // kill(-1) checks the ids of a process's first thread, even a zombie's.
    const bool reachable = holder.first.uids[0] == wanted.uid || holder.first.uids[2] == wanted.uid;
    if (late_after && reachable) {
      const auto stat = read_at(holder.dir, "stat");
      const auto start = stat ? stat_start_ticks(*stat) : std::nullopt;
      counts = start && *start < *late_after;
    }
    if (action == HolderAction::Kill) {
      // ESRCH: it ended since it was read, which is what was wanted, and
      // is no process this kill reached.
      if (::syscall(SYS_pidfd_send_signal, holder.dir, SIGKILL, nullptr, 0u) != 0) return true;
    }
    if (counts) ++count;
    return true;
  });
  if (!scanned) return Err{scanned.error()};
  return count;
}

Result<std::uint32_t, IoError> scan_proc(const Wanted& wanted, HolderAction action,
                                         std::optional<std::uint64_t> late_after) {
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return Err{IoError::last()};
  return scan(proc.get(), wanted, action, late_after);
}

}  // namespace

HeldIds status_holds(std::string_view status, const AccountIds& ids) noexcept {
  HeldIds held;
  const auto task = task_ids(status);
  if (!task) return held;
  held.live = task->live;
  held.reachable = task->uids[0] == ids.uid || task->uids[2] == ids.uid;
  held.any = holds(*task, Wanted{ids.uid, ids.gid});
  held.threads = task->threads;
  return held;
}

bool status_runs_as(std::string_view status, std::uint32_t uid) noexcept {
  const auto task = task_ids(status);
  return task && task->live && holds(*task, Wanted{uid, std::nullopt});
}

Result<std::uint32_t, IoError> scan_holders(const AccountIds& ids, HolderAction action,
                                            std::optional<std::uint64_t> late_after) {
  return scan_proc(Wanted{ids.uid, ids.gid}, action, late_after);
}

std::string describe_holders(const AccountIds& ids, std::size_t limit) {
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return {};
  std::string out;
  std::size_t listed = 0;
  (void)for_each_holder(proc.get(), Wanted{ids.uid, ids.gid}, [&](const Holder& holder) {
    if (listed == limit) return false;
    const auto text = [&](std::string_view key) {
      const auto value = field(holder.status, key);
      std::string v = value ? std::string(*value) : std::string("?");
      for (char& c : v) {
        if (c == '\t') c = ' ';
      }
      const auto start = v.find_first_not_of(' ');
      return start == std::string::npos ? std::string() : v.substr(start);
    };
    const auto stat = read_at(holder.dir, "stat");
    const auto started = stat ? stat_start_ticks(*stat) : std::nullopt;
    if (!out.empty()) out += "; ";
    out += "pid " + holder.pid + " " + text("Name") + " state " + text("State").substr(0, 1) + " ppid " +
           text("PPid") + " uid " + text("Uid") + " gid " + text("Gid") + " start " +
           (started ? std::to_string(*started) : std::string("?"));
    ++listed;
    return true;
  });
  return out;
}

Result<std::uint32_t, IoError> scan_holders_in(int proc_dir, const AccountIds& ids) {
  return scan(proc_dir, Wanted{ids.uid, ids.gid}, HolderAction::Count, std::nullopt);
}

Result<std::uint32_t, IoError> count_processes_of(std::uint32_t uid, std::optional<std::uint64_t> started_by) {
  return scan_proc(Wanted{uid, std::nullopt}, HolderAction::Count, started_by);
}

}  // namespace qorin::core::privs
