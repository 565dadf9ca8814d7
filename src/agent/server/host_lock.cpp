#include "agent/server/host_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace qorin::agent::server {

namespace {

using core::Err;

HostLockError unusable(const std::string& what, int error) {
  return {HostLockError::Kind::Unusable, what + ": " + std::strerror(error), std::nullopt};
}

// The holder's pid as the kernel reports it, else as the holder wrote it.
std::optional<long> read_holder(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid > 0) {
    return static_cast<long>(probe.l_pid);
  }
  char buffer[32] = {};
  const ssize_t n = ::pread(fd, buffer, sizeof(buffer) - 1, 0);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(buffer, &end, 10);
  if (errno != 0 || end == buffer || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

core::Result<void, HostLockError> hold_host_lock(const std::string& path) {
  const std::filesystem::path file(path);
  const std::string directory = file.parent_path().string();
  const std::string name = file.filename().string();
  if (::mkdir(directory.c_str(), 0750) != 0 && errno != EEXIST) {
    return Err{unusable("cannot make " + directory, errno)};
  }
  const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return Err{unusable("cannot open " + directory, errno)};
  const int fd = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int open_errno = errno;
  ::close(dir_fd);
  if (fd < 0) return Err{unusable("cannot open " + path, open_errno)};

  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return Err{unusable("cannot read " + path, error)};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err{unusable(path + " is not a regular file", EINVAL)};
  }
  // A record lock, not flock: it belongs to this process alone. A child
  // forked for host work and still running when the daemon is killed would
  // share an flock (and keep the host from its next daemon); a record lock
  // is not inherited and goes with the process that took it.
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &whole) != 0) {
    const int error = errno;
    if (error == EAGAIN || error == EACCES) {
      HostLockError held{HostLockError::Kind::Held, {}, read_holder(fd)};
      ::close(fd);
      return Err{std::move(held)};
    }
    ::close(fd);
    return Err{unusable("cannot lock " + path, error)};
  }
  // Root's alone, whatever an earlier hand left it with. The pid is only a
  // hint for the operator: failing to write it changes nothing.
  (void)::fchmod(fd, 0600);
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  // The descriptor stays open for the life of the process: closing it would
  // release the lock.
  return {};
}

}  // namespace qorin::agent::server
