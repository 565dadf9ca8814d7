// Preparing and binding the agent's Unix socket, and accepting its connections.
#pragma once

#include <functional>
#include <string>

#include "agent/shutdown/stop_signals.hpp"
#include "core/result.hpp"

namespace qorin::agent::server {

// "{description} (os error {errno})", the form every socket error is reported in.
std::string os_error_text(int err);

// Creates the socket's directory (mode 0750, missing ancestors too), removes an
// existing entry at the path (a symbolic link itself, never its target), binds
// and listens, and sets the socket file's mode to 0660. Returns the listening
// descriptor (close-on-exec, non-blocking) or the operating system's error text.
core::Result<int, std::string> prepare_socket(const std::string& path);

// Accepts connections on `listen_fd` and hands each one to `on_connection`
// until a stop signal arrives, all on the calling thread (the daemon body's);
// returns the signal's name. A failed accept is skipped. On an empty
// StopSignals it never returns.
std::string accept_until_stopped(int listen_fd, shutdown::StopSignals& signals,
                                 const std::function<void(int fd)>& on_connection);

}  // namespace qorin::agent::server
