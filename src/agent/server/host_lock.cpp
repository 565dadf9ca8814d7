#include "agent/server/host_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "core/proc/pids.hpp"
#include "core/proc/status.hpp"
#include "core/proc/unix_sockets.hpp"
#include "core/process/directory_names.hpp"
#include "core/process/unique_fd.hpp"

namespace qorin::agent::server {

namespace {

using core::Err;

// A replaced directory is opened again at most this often; beyond it
// someone keeps replacing it, and the daemon does not start.
constexpr int kAttempts = 8;

struct Held {
  std::mutex mutex;
  std::string path;
  int fd = -1;
  int name_fd = -1;
};

Held& held() {
  static Held* h = new Held;  // never destroyed: the lock lives as long as the process
  return *h;
}

HostLockError unusable(const std::string& what, int error) {
  return {HostLockError::Kind::Unusable, what + ": " + std::strerror(error), std::nullopt};
}

bool same_object(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The pid the holder wrote beside the lock.
std::optional<long> read_holder(int dir_fd) {
  const int fd = ::openat(dir_fd, std::string(kHostPidFile).c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  char buffer[32] = {};
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::pread(fd, buffer, sizeof(buffer) - 1, 0);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(buffer, &end, 10);
  if (errno != 0 || end == buffer || pid <= 0) return std::nullopt;
  return pid;
}

// Replaces the pid file with one naming this process. Only a hint for the
// operator: a failure changes nothing.
void write_pid(int dir_fd) {
  const std::string name(kHostPidFile);
  const std::string temp = name + ".new";
  (void)::unlinkat(dir_fd, temp.c_str(), 0);
  const int fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string pid = std::to_string(::getpid()) + "\n";
  const bool written = ::fchmod(fd, 0600) == 0 &&
                       ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
  ::close(fd);
  // Renamed over whatever is there (a link or a directory planted at the
  // name is replaced or refused, never followed).
  if (!written || ::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
    (void)::unlinkat(dir_fd, temp.c_str(), 0);
  }
}

// The abstract socket name that stands for `directory`.
std::string name_for(const std::string& directory) {
  std::string name = "qorin-agent-host-lock:" + directory;
  if (name.size() > sizeof(sockaddr_un{}.sun_path) - 1) {
    name = "qorin-agent-host-lock#" + std::to_string(std::hash<std::string>{}(directory));
  }
  return name;
}

// Binds the abstract socket name that stands for `directory`: a name no
// rename can move away, so a directory renamed under a running daemon lets
// no second one in. Gives the socket, or -errno (EADDRINUSE: held).
int hold_name(const std::string& name) {
  sockaddr_un address{};
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int error = errno;
    ::close(fd);
    return -error;
  }
  return fd;
}

// The uids (real, effective, saved, file system) of the process `name`
// below /proc, from its status; nothing when it is gone.
std::optional<std::vector<long>> process_uids(int proc_dir, const char* name) {
  const auto status = core::proc::read_at(proc_dir, (std::string(name) + "/status").c_str());
  const auto line = status ? core::proc::field(*status, "Uid") : std::nullopt;
  if (!line) return std::nullopt;
  std::istringstream fields{std::string(*line)};
  std::vector<long> uids;
  long uid = 0;
  while (fields >> uid) uids.push_back(uid);
  if (uids.empty()) return std::nullopt;
  return uids;
}

// Whether the process `name` below /proc holds a descriptor whose link is
// one of `links`.
bool holds_one_of(int proc_dir, const char* name, const std::set<std::string>& links) {
  core::UniqueFd fds(::openat(proc_dir, (std::string(name) + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fds) return false;
  auto entries = core::directory_names(fds.get());
  if (!entries) return false;
  for (const std::string& fd : *entries) {
    char target[64] = {};
    const ssize_t n = ::readlinkat(fds.get(), fd.c_str(), target, sizeof(target) - 1);
    if (n > 0 && links.count(std::string(target, static_cast<std::size_t>(n))) != 0) return true;
  }
  return false;
}

// Every process that holds a descriptor of a socket bound at `name`. An
// abstract name has no owner and no permission: any local process may bind
// it, so what matters is who holds it, read here from each process's open
// descriptors (the daemon runs as root and may read them all).
std::vector<HostNameHolder> name_holders(const std::string& name) {
  std::vector<HostNameHolder> holders;
  // "@" stands for the abstract name's leading zero byte.
  const std::set<unsigned long> inodes = core::proc::unix_socket_inodes("@" + name);
  if (inodes.empty()) return holders;
  std::set<std::string> links;
  for (unsigned long inode : inodes) links.insert("socket:[" + std::to_string(inode) + "]");
  core::UniqueFd proc_dir(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc_dir) return holders;
  (void)core::proc::for_each_pid(proc_dir.get(), [&](pid_t pid, const char* entry) {
    if (!holds_one_of(proc_dir.get(), entry, links)) return core::proc::Visit::Next;
    const auto uids = process_uids(proc_dir.get(), entry);
    if (!uids) return core::proc::Visit::Next;
    long not_root = 0;
    for (long uid : *uids) {
      if (uid != 0) {
        not_root = uid;
        break;
      }
    }
    holders.push_back({static_cast<long>(pid), not_root});
    return core::proc::Visit::Next;
  });
  return holders;
}

}  // namespace

core::Result<HostLockHeld, HostLockError> hold_host_lock(const std::string& directory) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (::mkdir(directory.c_str(), 0750) != 0 && errno != EEXIST) {
      return Err{unusable("cannot make " + directory, errno)};
    }
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Err{unusable("cannot open " + directory, errno)};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EWOULDBLOCK) {
        HostLockError taken{HostLockError::Kind::Held, {}, read_holder(fd)};
        ::close(fd);
        return Err{std::move(taken)};
      }
      ::close(fd);
      return Err{unusable("cannot lock " + directory, error)};
    }
    // The lock is on what was opened; the path must still name it, or a
    // second daemon would lock the directory that replaced it.
    struct stat locked {};
    struct stat named {};
    if (::fstat(fd, &locked) != 0) {
      const int error = errno;
      ::close(fd);
      return Err{unusable("cannot read " + directory, error)};
    }
    if (::lstat(directory.c_str(), &named) != 0 || !same_object(locked, named)) {
      ::close(fd);
      continue;
    }
    // The directory is root's alone and its lock is taken: no other daemon
    // runs on it. The name only stands for it when the directory is renamed
    // under a live daemon; a name that anyone else holds is left to them.
    HostLockHeld result;
    const std::string name = name_for(directory);
    int name_fd = hold_name(name);
    for (int look = 0; name_fd == -EADDRINUSE && look < kAttempts; ++look) {
      const std::vector<HostNameHolder> holders = name_holders(name);
      for (const HostNameHolder& holder : holders) {
        if (holder.uid != 0) continue;
        // A root process holds it: the daemon on the renamed directory.
        ::close(fd);
        return Err{HostLockError{HostLockError::Kind::Held, {}, holder.pid}};
      }
      if (!holders.empty()) {
        result.name_taken_by = holders.front();
        break;
      }
      // Its holder let go meanwhile, or it is in flight between processes.
      name_fd = hold_name(name);
    }
    if (name_fd < 0 && name_fd != -EADDRINUSE) {
      HostLockError error = unusable("cannot lock " + directory, -name_fd);
      ::close(fd);
      return Err{std::move(error)};
    }
    write_pid(fd);
    Held& h = held();
    std::lock_guard<std::mutex> guard(h.mutex);
    h.path = directory;
    h.fd = fd;  // open for the life of the process: closing it would release the lock
    h.name_fd = name_fd;
    return result;
  }
  return Err{unusable("cannot lock " + directory, EAGAIN)};
}

bool host_lock_intact() {
  Held& h = held();
  std::lock_guard<std::mutex> guard(h.mutex);
  if (h.fd < 0) return false;
  struct stat locked {};
  struct stat named {};
  return ::fstat(h.fd, &locked) == 0 && ::lstat(h.path.c_str(), &named) == 0 && same_object(locked, named);
}

}  // namespace qorin::agent::server
