/*
 * Opens the Unix socket the agent listens on, hands accepted connections to a callback until a
 * stop signal, and removes the socket file afterwards. prepare_socket records the file's device
 * and inode beside the descriptor; remove_own_socket compares them later, so a different file
 * bound at the path since then is left in place. The caller owns the listening descriptor and
 * closes it.
 */
#include "agent/server/socket_setup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/process/io_error.hpp"

namespace qorin::agent::server {

using core::Err;

std::string os_error_text(int err) {
  return core::IoError::from_errno(err).message();
}

namespace {

// mkdir -p with mode 0750 for every directory it creates; existing ones stay as they are.
core::Result<core::Unit, std::string> create_parents(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return core::Unit{};
    return Err{os_error_text(EEXIST)};
  }
  // Searching from pos + 1 skips the leading slash: "/run/a" yields "/run", then "/run/a" once
  // find returns npos and substr takes the whole string. EEXIST is accepted for each prefix, so a
  // directory another process made meanwhile is no error; the stat after the loop catches a final
  // entry that is not a directory.
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    std::string prefix = dir.substr(0, pos);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0750) != 0 && errno != EEXIST) return Err{os_error_text(errno)};
  }
  if (::stat(dir.c_str(), &st) != 0) return Err{os_error_text(errno)};
  if (!S_ISDIR(st.st_mode)) return Err{os_error_text(ENOTDIR)};
  return core::Unit{};
}

}  // namespace

core::Result<BoundSocket, std::string> prepare_socket(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash != 0) {
    auto made = create_parents(path.substr(0, slash));
    if (!made) return Err{made.error()};
  }

  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (::unlink(path.c_str()) != 0) return Err{os_error_text(errno)};
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty()) return Err{os_error_text(ENOENT)};
  // The strict bound leaves one byte for the terminating zero, which the zeroed addr already holds
  // after the copied bytes.
  if (path.size() >= sizeof(addr.sun_path)) {
    return Err{fmt::format("path must be shorter than {} bytes", sizeof(addr.sun_path))};
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Err{os_error_text(errno)};
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd, 1024) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Err{os_error_text(err)};
  }
  if (::chmod(path.c_str(), 0660) != 0) {
    int err = errno;
    ::close(fd);
    return Err{os_error_text(err)};
  }
  BoundSocket bound{fd, 0, 0};
  if (::lstat(path.c_str(), &st) == 0) {
    bound.dev = st.st_dev;
    bound.ino = st.st_ino;
  }
  return bound;
}

void remove_own_socket(const std::string& path, const BoundSocket& bound) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISSOCK(st.st_mode) || st.st_dev != bound.dev || st.st_ino != bound.ino) return;
  ::unlink(path.c_str());
}

std::string accept_until_stopped(int listen_fd, shutdown::StopSignals& signals,
                                 const std::function<void(int fd)>& on_connection) {
  while (true) {
    pollfd fds[3] = {{listen_fd, POLLIN, 0},
                     {signals.term_fd(), POLLIN, 0},
                     {signals.int_fd(), POLLIN, 0}};
    // With no signal descriptors only the listener is polled; the other two entries keep revents
    // at 0, so the stop check is skipped.
    int n = ::poll(fds, signals.empty() ? 1 : 3, -1);
    if (n < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Checked before the listener, so a queue of waiting connections cannot postpone the stop.
    if (fds[1].revents || fds[2].revents) {
      if (auto name = signals.poll_stop()) return *name;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    // The listener is non-blocking: if the client is gone since poll, accept4 fails instead of
    // blocking the loop and leaving a stop signal unseen.
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // A failed accept is skipped; out of descriptors or memory, give the
      // process a moment instead of spinning on a listener that stays readable.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    on_connection(fd);
  }
}

}  // namespace qorin::agent::server
