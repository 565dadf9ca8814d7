// Knowing when a reload has taken effect.
//
// "systemctl reload nginx" runs "nginx -s reload", which only signals the
// master: the master reads the tree later, on its own, and only then starts
// a new generation of workers and tells the old ones to stop accepting. A
// write that answered when the command returned would answer before nginx
// serves the change, and the next write could swap its file in while the
// master is still reading, so nginx would load a tree no "nginx -t" passed.
//
// So a reload is done when the master's processes show it: workers forked
// since the reload accept connections and none of the previous generation
// (every child there before, titled yet or not) still does, or a short grace
// has passed since the new ones began to (an old worker stuck in
// uninterruptible I/O keeps its title but accepts nothing). A master back in
// its signal wait with no new generation refused the tree; one still loading at
// the limit is reported, remembered, and every later change is refused until it
// is idle again, at which point the reload it owes is run first.
//
// The watch costs a few small reads of /proc per look: the master's pid
// file, state, system call and children list, and the titles of only those
// children whose answer can still change (an old worker until it is seen to
// stop accepting, a new one until it is seen to accept). Looks come every
// few milliseconds at first and further apart as a reload takes longer
// (a bounded share of the time it has taken), so a long reload on a large
// tree is not watched at the pace of a short one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "core/result.hpp"
#include "ops/safe_write/config_host.hpp"
#include "ops/safe_write/safe_write_error.hpp"

namespace qorin::ops::sites {

// What the process table shows of a master.
struct MasterState {
  pid_t master = 0;
  // Waiting for a signal in its main loop: not reading any configuration.
  bool idle = false;
  // All its children: workers, workers still untitled after the fork or
  // shutting down, and helpers.
  std::set<pid_t> children;
};

// How the master is watched; a fake in tests. Only the watcher calls it,
// with CONFIG_WRITES held.
class MasterProbe {
 public:
  virtual ~MasterProbe() = default;
  // Nothing when the pid file is missing or names no running process.
  virtual std::optional<MasterState> look(const std::string& pid_file) = 0;
  // Whether the child `worker` bears the serving title now (a worker that
  // accepts connections); false once it is gone.
  virtual bool serves(pid_t worker) = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void pause(std::chrono::milliseconds span) = 0;
};

// Reads /proc (core/proc): the pid file, the master's state and current
// system call (idle in rt_sigsuspend, or failing that, sleeping), its
// children list, and a child's title against `worker_title`.
class ProcMasterProbe final : public MasterProbe {
 public:
  explicit ProcMasterProbe(std::string worker_title) : worker_title_(std::move(worker_title)) {}
  std::optional<MasterState> look(const std::string& pid_file) override;
  bool serves(pid_t worker) override;
  std::chrono::steady_clock::time_point now() override;
  void pause(std::chrono::milliseconds span) override;

 private:
  std::string worker_title_;
};

struct ReloadBounds {
  // How long a change waits for a master that is loading when it starts.
  std::chrono::milliseconds settle;
  // How long a reload may take to show its new generation.
  std::chrono::milliseconds take;
};

// ConfigHost::settle for a reload with a master pid file: ready when there
// is no master, or it is idle (waited for up to bounds.settle, not at all
// when it is known to be stuck). A master idle again after a reload that
// timed out, or after a settle that gave up on it, is reloaded first
// (reload_until_served), so what it serves is the tree on disk. Otherwise
// Reload with a text that says nginx is still loading and that nothing was
// changed, and the master is known to be stuck. Callers hold CONFIG_WRITES.
core::Result<void, safe_write::SafeWriteError> settle_master(safe_write::ConfigHost& host,
                                                             MasterProbe& probe,
                                                             const safe_write::Command& reload,
                                                             ReloadBounds bounds);

// ConfigHost::reload for a reload with a master pid file: runs the command
// through host.run and waits until the new generation serves (see above).
// Reload when the command fails, when the master refused the tree, when it
// stopped, or when it is still loading after bounds.take (remembered for
// settle_master). Without a running master the command alone decides.
core::Result<void, safe_write::SafeWriteError> reload_until_served(
    safe_write::ConfigHost& host, MasterProbe& probe, const safe_write::Command& reload,
    ReloadBounds bounds);

}  // namespace qorin::ops::sites
