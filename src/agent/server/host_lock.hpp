// One daemon per host. Two daemons on one machine would each run start-up
// recovery over the other's work (reaping a running backup's dumps, moving a
// live restore's staging tree) and serve requests that take process-wide
// locks the other cannot see. Whatever socket path each was given, the
// daemon holds an exclusive lock on one root-only file for its whole life,
// and a second one ends before its first start-up step.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qorin::agent::server {

inline constexpr std::string_view kHostLockPath = "/run/qorin/agent.lock";

struct HostLockError {
  enum class Kind {
    Held,      // another process holds the lock
    Unusable,  // the lock file could not be opened or locked
  };
  Kind kind;
  std::string error;                 // Unusable: what failed and why
  std::optional<long> holder_pid;    // Held: the pid the holder wrote, when readable
};

// Takes a write lock on the whole file at `path` (its directory made 0750
// when missing, the file 0600) without waiting, and keeps it until the
// process ends: the descriptor is never closed (it is close-on-exec). The
// lock is a record lock, which no child inherits, so a killed daemon's lock
// is gone with it even while children it forked still run. Writes the own
// pid into the file for the operator. Call once, before any other start-up
// step; nothing else in the process may open the file (closing any
// descriptor of it would release the lock).
core::Result<void, HostLockError> hold_host_lock(const std::string& path = std::string(kHostLockPath));

}  // namespace qorin::agent::server
