// Knowing when php-fpm serves a pool after its reload.
//
// "systemctl reload php8.2-fpm" only signals the master: it re-executes
// itself and opens the socket of a new pool later, on its own. The web
// server takes its own reload within moments, and a request it passes to a
// socket nobody listens on yet fails with 502. So a change that writes a
// pool is served once a connection to the pool's socket is accepted.
//
// A look is one connect() of the daemon's own, no process; looks come every
// few milliseconds at first and further apart as the wait goes on.
#pragma once

#include <chrono>
#include <string>

#include "core/result.hpp"
#include "ops/safe_write/safe_write_error.hpp"

namespace qorin::ops::php {

// How long a pool write waits for its socket: as long as a change waits for
// the web server's new workers.
inline constexpr std::chrono::milliseconds kPoolSocketWait{10000};

// Whether `pid_file` names a running process. Read before a reload: only a
// master that runs can open a socket after it, and a stopped one is the
// service manager's to report.
bool master_runs(const std::string& pid_file);

// Waits, up to `within`, until a connection to the Unix socket
// `socket_path` is accepted or finds the listener's queue full (someone
// listens). A missing socket or one nobody listens on is looked at again.
// SafeWriteError::Reload naming the socket when the bound passes, logged.
core::Result<void, safe_write::SafeWriteError> wait_until_pool_serves(
    const std::string& socket_path, std::chrono::milliseconds within);

}  // namespace qorin::ops::php
