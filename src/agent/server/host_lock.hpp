// One daemon per host. Two daemons on one machine would each run start-up
// recovery over the other's work (reaping a running backup's dumps, moving a
// live restore's staging tree) and serve requests that take process-wide
// locks the other cannot see. Whatever socket path each was given, the
// daemon holds an exclusive lock on its runtime directory for its whole
// life, and a second one ends before its first start-up step.
//
// The lock is on the directory, not on a file in it: a lock file is what an
// operator removes by hand as "stale", and a second daemon would then lock a
// new file of the same name beside a live first one. The directory holds the
// daemon's socket and the PHP pools' sockets; nobody removes it under a
// running host. A directory can be renamed, though, and a second daemon
// would lock the new one made at the path: the daemon also binds an
// abstract socket name made from the path, which no rename moves and the
// kernel frees when its holder ends. An abstract name has no owner: any
// local process may bind it first. Only a root process holding it counts
// as a daemon; a name held by anyone else is left to them, and the
// directory's lock (which root alone can take: the directory is root's and
// unreadable to others) is the lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qorin::agent::server {

inline constexpr std::string_view kHostLockDirectory = "/run/qorin";
// Beside the lock: the holder's pid, for the operator (and for a second
// daemon's refusal). Removing it changes nothing.
inline constexpr std::string_view kHostPidFile = "agent.lock";

struct HostLockError {
  enum class Kind {
    Held,      // another process holds the lock
    Unusable,  // the directory could not be made, opened or locked
  };
  Kind kind;
  std::string error;               // Unusable: what failed and why
  std::optional<long> holder_pid;  // Held: the pid the holder wrote, when readable
};

// A process other than root's that holds the abstract name of the lock.
struct HostNameHolder {
  long pid;
  long uid;  // its first uid (real, effective, saved, file system) that is not 0, or 0
};

struct HostLockHeld {
  // Set when the name was held by a process that is not root's: the lock
  // was taken without it (a rename of the directory under this daemon then
  // goes unnoticed by a second one).
  std::optional<HostNameHolder> name_taken_by;
};

// Takes an exclusive lock on the directory `directory` (made 0750 when
// missing) without waiting, and keeps it until the process ends: the
// descriptor is never closed (it is close-on-exec, so no program the daemon
// runs keeps it; a child forked without a program shares it until it ends,
// and every such child dies with the daemon). A directory replaced between
// its opening and its locking is opened again, so the lock is always on the
// directory that the path names. Writes the own pid into the file
// kHostPidFile of the directory (root's, 0600). Held when another process
// holds the directory's lock, or a root process holds its abstract name.
// Call once, before any other start-up step.
core::Result<HostLockHeld, HostLockError> hold_host_lock(
    const std::string& directory = std::string(kHostLockDirectory));

// Whether the path given to hold_host_lock still names the locked
// directory; false as well before a lock is held. Checked again before
// start-up reaps anything.
bool host_lock_intact();

}  // namespace qorin::agent::server
