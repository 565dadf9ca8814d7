// Preparing and binding the agent's Unix socket, and accepting its connections.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "core/result.hpp"

namespace qorin::agent::server {

// "{description} (os error {errno})", the form every socket error is reported in.
std::string os_error_text(int err);

// Creates the socket's directory (mode 0750, missing ancestors too), removes an
// existing entry at the path (a symbolic link itself, never its target), binds
// and listens, and sets the socket file's mode to 0660. Returns the listening
// descriptor (close-on-exec, non-blocking) or the operating system's error text.
core::Result<int, std::string> prepare_socket(const std::string& path);

// Accepts connections on `listen_fd` on a thread of its own until stop() and
// hands each one, with SO_PEERCRED already read, to `on_connection`. A failed
// accept is skipped. stop() closes the listener, so later connection attempts
// are refused.
class AcceptLoop {
 public:
  using OnConnection = std::function<void(int fd)>;
  AcceptLoop(int listen_fd, OnConnection on_connection);
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  void stop();

 private:
  void run();

  int listen_fd_;
  int wake_fd_;
  OnConnection on_connection_;
  std::thread thread_;
};

}  // namespace qorin::agent::server
