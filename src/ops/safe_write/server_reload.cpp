#include "ops/safe_write/server_reload.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/log.hpp"
#include "core/process/unique_fd.hpp"

namespace qorin::ops::safe_write {
namespace {

using core::Err;
using std::chrono::milliseconds;

constexpr std::string_view kTarget = "qorin_ops::safe_write::server_reload";
constexpr std::string_view kWorkerTitle = "nginx: worker process";
constexpr milliseconds kPoll{10};
// Looks in a row at an idle master without a new generation before the
// reload counts as refused: the signal has been delivered by the time the
// command returns, but a second look costs little.
constexpr int kIdleLooksToRefuse = 5;
// How long workers of the previous generation may go on bearing the
// serving title once the new generation serves. An old worker leaves it
// within moments of the master's word, unless it is stuck in
// uninterruptible I/O (a hung disk or network file system), where it can
// neither hear the word nor accept: without a bound, every later change
// would wait its whole limit for it and fail.
constexpr milliseconds kStaleGrace{1000};

// Reloads that did not take effect in time, by pid file: the master that
// was still loading. Read and written only with CONFIG_WRITES held; the
// mutex is for readers that do not hold it.
std::mutex OWED_MUTEX;
std::map<std::string, pid_t>& owed_reloads() {
  static std::map<std::string, pid_t> owed;
  return owed;
}

std::optional<pid_t> owed_by(const std::string& pid_file) {
  std::lock_guard lock(OWED_MUTEX);
  const auto found = owed_reloads().find(pid_file);
  if (found == owed_reloads().end()) return std::nullopt;
  return found->second;
}

void set_owed(const std::string& pid_file, std::optional<pid_t> master) {
  std::lock_guard lock(OWED_MUTEX);
  if (master) {
    owed_reloads()[pid_file] = *master;
  } else {
    owed_reloads().erase(pid_file);
  }
}

std::string seconds_text(milliseconds span) {
  return std::to_string((span.count() + 999) / 1000);
}

// At most `limit` bytes of a small /proc or pid file; nothing when it
// cannot be read.
std::optional<std::string> read_small(const std::string& path, std::size_t limit = 4096) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string text(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd.get(), text.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

std::optional<pid_t> parse_pid(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size() || pid <= 1) return std::nullopt;
  return pid;
}

// The state letter and parent of /proc/<pid>/stat (after the command name,
// which may hold spaces and parentheses).
struct StatFields {
  char state = '?';
  pid_t parent = 0;
};
std::optional<StatFields> stat_of(pid_t pid) {
  auto text = read_small("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos || close + 4 >= text->size()) return std::nullopt;
  StatFields fields;
  fields.state = (*text)[close + 2];
  const std::size_t from = close + 4;
  const std::size_t to = text->find(' ', from);
  auto parent = parse_pid(std::string_view(*text).substr(from, to - from));
  fields.parent = parent.value_or(0);
  return fields;
}

bool is_idle(pid_t master, char state) {
  // The master waits for signals in sigsuspend(); any other system call,
  // or running, is work (reading the tree, starting workers).
  if (auto call = read_small("/proc/" + std::to_string(master) + "/syscall", 64)) {
    const std::size_t space = call->find(' ');
    return call->substr(0, space) == std::to_string(SYS_rt_sigsuspend);
  }
  return state == 'S';
}

std::set<pid_t> children_of(pid_t master) {
  std::set<pid_t> children;
  const std::string base = "/proc/" + std::to_string(master) + "/task/" + std::to_string(master);
  if (auto listed = read_small(base + "/children", 1 << 16)) {
    std::string_view rest = *listed;
    while (!rest.empty()) {
      const std::size_t space = rest.find(' ');
      if (auto pid = parse_pid(rest.substr(0, space))) children.insert(*pid);
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    return children;
  }
  // A kernel without the children list: every process's parent.
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = ::readdir(proc)) {
    auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    auto fields = stat_of(*pid);
    if (fields && fields->parent == master) children.insert(*pid);
  }
  ::closedir(proc);
  return children;
}

bool serves(pid_t worker) {
  auto title = read_small("/proc/" + std::to_string(worker) + "/cmdline", 256);
  if (!title) return false;
  const std::size_t end = title->find('\0');
  return std::string_view(*title).substr(0, end) == kWorkerTitle;
}

class ProcMasterProbe final : public MasterProbe {
 public:
  std::optional<MasterView> look(const std::string& pid_file) override {
    auto text = read_small(pid_file, 64);
    if (!text) return std::nullopt;
    auto master = parse_pid(*text);
    if (!master) return std::nullopt;
    auto fields = stat_of(*master);
    if (!fields || fields->state == 'Z' || fields->state == 'X') return std::nullopt;
    MasterView view;
    view.master = *master;
    view.idle = is_idle(*master, fields->state);
    view.children = children_of(*master);
    for (pid_t child : view.children) {
      if (serves(child)) view.serving.insert(child);
    }
    return view;
  }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void pause(milliseconds span) override { std::this_thread::sleep_for(span); }
};

SafeWriteError still_loading(pid_t master) {
  return SafeWriteError::Reload{
      "nginx's master process (pid " + std::to_string(master) +
      ") is still loading an earlier configuration; nothing was changed: try again once it has "
      "finished"};
}

}  // namespace

MasterProbe& proc_master_probe() {
  static ProcMasterProbe probe;
  return probe;
}

core::Result<void, SafeWriteError> settle_master(ConfigHost& host, MasterProbe& probe,
                                                 const Command& reload, ReloadBounds bounds) {
  const std::string& pid_file = reload.master_pid_file;
  if (pid_file.empty()) return core::Unit{};
  auto view = probe.look(pid_file);
  if (!view) return core::Unit{};  // nothing is loading; the reload will say more
  auto stuck = owed_by(pid_file);
  if (stuck && *stuck != view->master) {
    // Another master started from the tree on disk.
    set_owed(pid_file, std::nullopt);
    stuck.reset();
  }
  if (!view->idle && !stuck) {
    const auto deadline = probe.now() + bounds.settle;
    while (view && !view->idle && probe.now() < deadline) {
      probe.pause(kPoll);
      view = probe.look(pid_file);
    }
    if (!view) return core::Unit{};
  }
  if (!view->idle) {
    // Whatever it is loading, it is told about the tree on disk once it is
    // idle; until then later changes are refused without waiting.
    set_owed(pid_file, view->master);
    return Err{still_loading(view->master)};
  }
  if (!stuck) return core::Unit{};
  // The load that outlasted an earlier change is over: nginx may serve that
  // change, which was undone on disk. It is told about the tree on disk.
  log::info(kTarget, "nginx finished the load an earlier change had timed out on; it is reloaded",
            {{"master", std::to_string(view->master)}});
  return reload_until_served(host, probe, reload, bounds);
}

core::Result<void, SafeWriteError> reload_until_served(ConfigHost& host, MasterProbe& probe,
                                                       const Command& reload, ReloadBounds bounds) {
  const std::string& pid_file = reload.master_pid_file;
  const std::optional<MasterView> before =
      pid_file.empty() ? std::nullopt : probe.look(pid_file);
  auto ran = host.run(reload.program, reload.args);
  if (!ran) return Err{std::move(ran).error()};
  if (ran->exit_status != 0) return Err{SafeWriteError::Reload{std::move(ran->stderr)}};
  if (!before) return core::Unit{};

  const auto deadline = probe.now() + bounds.take;
  int idle_looks = 0;
  std::optional<std::chrono::steady_clock::time_point> fresh_since;
  for (;;) {
    auto now = probe.look(pid_file);
    if (!now) {
      return Err{SafeWriteError::Reload{"nginx stopped while it reloaded its configuration"}};
    }
    const bool same_master = now->master == before->master;
    bool fresh = false;
    bool stale = false;
    for (pid_t worker : now->serving) {
      (same_master && before->serving.contains(worker) ? stale : fresh) = true;
    }
    if (fresh && !stale) {
      set_owed(pid_file, std::nullopt);
      return core::Unit{};
    }
    if (fresh && !fresh_since) fresh_since = probe.now();
    if (fresh && probe.now() >= *fresh_since + kStaleGrace) {
      set_owed(pid_file, std::nullopt);
      log::warn(kTarget,
                "workers of nginx's previous generation still bear the serving title beside the "
                "new generation; they are taken to be stuck and left to the master",
                {{"master", std::to_string(now->master)}});
      return core::Unit{};
    }
    // A child forked since the reload means the master took the tree; a
    // worker sets its title only once it runs, which a busy host delays.
    bool forked = !same_master;
    for (pid_t child : now->children) {
      if (!before->children.contains(child)) forked = true;
    }
    if (now->idle && !forked) {
      if (++idle_looks >= kIdleLooksToRefuse) {
        set_owed(pid_file, std::nullopt);
        return Err{SafeWriteError::Reload{
            "nginx's master process (pid " + std::to_string(now->master) +
            ") kept its workers: it did not take the configuration (its error log says why)"}};
      }
    } else {
      idle_looks = 0;
    }
    if (probe.now() >= deadline) {
      set_owed(pid_file, now->master);
      log::error(kTarget,
                 "nginx did not serve a new configuration in time; every configuration change "
                 "is refused until its master has finished loading",
                 {{"master", std::to_string(now->master)}, {"seconds", seconds_text(bounds.take)}});
      return Err{SafeWriteError::Reload{
          "nginx's master process (pid " + std::to_string(now->master) +
          ") did not serve the new configuration within " + seconds_text(bounds.take) +
          " seconds; it may still be loading it: the change was undone, and no change is made "
          "until nginx has finished"}};
    }
    probe.pause(kPoll);
  }
}

}  // namespace qorin::ops::safe_write
