#include "ops/sites/reload_wait.hpp"

#include <fcntl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/log.hpp"
#include "core/proc/pids.hpp"
#include "core/proc/process_files.hpp"
#include "core/process/unique_fd.hpp"

namespace qorin::ops::sites {
namespace {

using core::Err;
using safe_write::Command;
using safe_write::ConfigHost;
using safe_write::SafeWriteError;
using std::chrono::milliseconds;

constexpr std::string_view kReloadTarget = "qorin_ops::sites::reload_wait";
// The pause between looks: a sixteenth of the time the reload has taken so
// far, within these bounds. A reload of a small tree is seen within a few
// milliseconds; one of a large tree, which nginx takes a second or more
// over, is looked at a few dozen times rather than hundreds, and seen at
// most a sixteenth later than it happened.
constexpr milliseconds kFirstPoll{4};
constexpr milliseconds kLongestPoll{25};
// An idle master without a new generation counts as having refused the
// tree once it has been seen so this many times in a row, over at least
// this long: the signal has been delivered by the time the command
// returns, but a master the scheduler has not run yet still looks idle.
constexpr int kIdleLooksToRefuse = 5;
constexpr milliseconds kIdleSpanToRefuse{40};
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

std::string seconds_text(milliseconds span) { return std::to_string((span.count() + 999) / 1000); }

milliseconds next_pause(milliseconds taken) {
  return std::clamp(taken / 16, kFirstPoll, kLongestPoll);
}

// A kernel without the children list: every process's parent.
std::set<pid_t> children_by_scan(pid_t master) {
  std::set<pid_t> children;
  core::UniqueFd proc_dir(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc_dir) return children;
  (void)core::proc::for_each_pid(proc_dir.get(), [&](pid_t pid, const char* /*name*/) {
    auto fields = core::proc::read_stat(pid);
    if (fields && fields->parent == master) children.insert(pid);
    return core::proc::Visit::Next;
  });
  return children;
}

// The two generations of a reload as its looks find them. The previous
// generation is every child of the master before the reload, whether it
// had its title yet or not (one still untitled serves the tree before this
// change once it runs); the new one is every child forked since, or every
// child of a master that restarted. A title is read only while its answer
// can change the outcome: an old worker's until it is seen to stop
// accepting (it never accepts again), a new one's until it is seen to
// accept. A pid that leaves the children list is forgotten, so one that
// comes back is looked at afresh.
class Generations {
 public:
  explicit Generations(const MasterState& before) : before_(before) {}

  struct Seen {
    bool fresh = false;   // a worker of the new generation accepts
    bool stale = false;   // a worker of the previous generation still does
    bool forked = false;  // the master started a child since the reload
  };

  Seen look(const MasterState& now, MasterProbe& probe) {
    Seen seen;
    const bool same_master = now.master == before_.master;
    seen.forked = !same_master;
    const auto gone = [&](pid_t pid) { return !now.children.contains(pid); };
    std::erase_if(old_serving_, gone);
    std::erase_if(old_stopped_, gone);
    std::erase_if(new_serving_, gone);
    for (pid_t child : now.children) {
      const bool old = same_master && before_.children.contains(child);
      if (!old) {
        seen.forked = true;
        if (new_serving_.contains(child) || probe.serves(child)) {
          new_serving_.insert(child);
          seen.fresh = true;
        }
        continue;
      }
      if (old_stopped_.contains(child)) continue;
      if (probe.serves(child)) {
        old_serving_.insert(child);
        seen.stale = true;
      } else if (old_serving_.erase(child) != 0) {
        old_stopped_.insert(child);
      }
    }
    return seen;
  }

 private:
  MasterState before_;
  // Old workers seen accepting, and then seen to have stopped; new ones
  // seen accepting.
  std::set<pid_t> old_serving_;
  std::set<pid_t> old_stopped_;
  std::set<pid_t> new_serving_;
};

SafeWriteError still_loading(pid_t master) {
  return SafeWriteError::Reload{"nginx's master process (pid " + std::to_string(master) +
                                ") is still loading an earlier configuration; "
                                "nothing was changed: try again once it has "
                                "finished"};
}

}  // namespace

std::optional<MasterState> ProcMasterProbe::look(const std::string& pid_file) {
  auto text = core::proc::read_small(pid_file, 64);
  if (!text) return std::nullopt;
  auto master = core::proc::parse_pid(*text);
  if (!master) return std::nullopt;
  auto fields = core::proc::read_stat(*master);
  if (!fields || fields->state == 'Z' || fields->state == 'X') return std::nullopt;
  MasterState state;
  state.master = *master;
  // The master waits for signals in sigsuspend(); any other system call,
  // or running, is work (reading the tree, starting workers).
  const auto call = core::proc::read_blocking_syscall(*master);
  state.idle = call ? *call == SYS_rt_sigsuspend : fields->state == 'S';
  auto children = core::proc::read_children(*master);
  state.children = children ? std::move(*children) : children_by_scan(*master);
  return state;
}

bool ProcMasterProbe::serves(pid_t worker) {
  // One byte past the title tells a longer title from it.
  const auto title = core::proc::read_title(worker, worker_title_.size() + 1);
  return title && *title == worker_title_;
}

std::chrono::steady_clock::time_point ProcMasterProbe::now() {
  return std::chrono::steady_clock::now();
}

void ProcMasterProbe::pause(milliseconds span) { std::this_thread::sleep_for(span); }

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
    const auto start = probe.now();
    const auto deadline = start + bounds.settle;
    while (view && !view->idle && probe.now() < deadline) {
      probe.pause(next_pause(std::chrono::duration_cast<milliseconds>(probe.now() - start)));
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
  log::info(kReloadTarget,
            "nginx finished the load an earlier change had timed out on; it is "
            "reloaded",
            {{"master", std::to_string(view->master)}});
  return reload_until_served(host, probe, reload, bounds);
}

core::Result<void, SafeWriteError> reload_until_served(ConfigHost& host, MasterProbe& probe,
                                                       const Command& reload, ReloadBounds bounds) {
  const std::string& pid_file = reload.master_pid_file;
  const std::optional<MasterState> before = pid_file.empty() ? std::nullopt : probe.look(pid_file);
  auto ran = host.run(reload.program, reload.args);
  if (!ran) return Err{std::move(ran).error()};
  if (ran->exit_status != 0) return Err{SafeWriteError::Reload{std::move(ran->stderr)}};
  if (!before) return core::Unit{};

  const auto start = probe.now();
  const auto deadline = start + bounds.take;
  Generations seen(*before);
  int idle_looks = 0;
  // When the current run of idle looks without a fork began.
  std::chrono::steady_clock::time_point idle_since{};
  std::optional<std::chrono::steady_clock::time_point> fresh_since;
  for (;;) {
    auto now = probe.look(pid_file);
    if (!now) {
      return Err{SafeWriteError::Reload{"nginx stopped while it reloaded its configuration"}};
    }
    const Generations::Seen look = seen.look(*now, probe);
    if (look.fresh && !look.stale) {
      set_owed(pid_file, std::nullopt);
      return core::Unit{};
    }
    if (look.fresh && !fresh_since) fresh_since = probe.now();
    if (look.fresh && probe.now() >= *fresh_since + kStaleGrace) {
      set_owed(pid_file, std::nullopt);
      log::warn(kReloadTarget,
                "workers of nginx's previous generation still bear the serving title "
                "beside the "
                "new generation; they are taken to be stuck and left to the master",
                {{"master", std::to_string(now->master)}});
      return core::Unit{};
    }
    if (now->idle && !look.forked) {
      if (idle_looks++ == 0) idle_since = probe.now();
      if (idle_looks >= kIdleLooksToRefuse && probe.now() >= idle_since + kIdleSpanToRefuse) {
        set_owed(pid_file, std::nullopt);
        return Err{SafeWriteError::Reload{
            "nginx's master process (pid " + std::to_string(now->master) +
            ") kept its workers: it did not take the configuration (its error "
            "log says why)"}};
      }
    } else {
      idle_looks = 0;
    }
    if (probe.now() >= deadline) {
      set_owed(pid_file, now->master);
      log::error(kReloadTarget,
                 "nginx did not serve a new configuration in time; every "
                 "configuration change "
                 "is refused until its master has finished loading",
                 {{"master", std::to_string(now->master)}, {"seconds", seconds_text(bounds.take)}});
      return Err{SafeWriteError::Reload{
          "nginx's master process (pid " + std::to_string(now->master) +
          ") did not serve the new configuration within " + seconds_text(bounds.take) +
          " seconds; it may still be loading it: the change was undone, and no "
          "change is made "
          "until nginx has finished"}};
    }
    probe.pause(next_pause(std::chrono::duration_cast<milliseconds>(probe.now() - start)));
  }
}

}  // namespace qorin::ops::sites
