/*
 * Wraps single file-system calls so that a failure comes back as a Result carrying the error, for
 * building and removing jail directories and reading the password database. The functions share no
 * state and do not call one another. Each turns away a path with a NUL byte before its first
 * system call, because c_str() would hand the kernel only the part in front of it. Both removals
 * take ENOENT as success, so a teardown cut short can be run again from the start.
 */
#include "ops/logins/jail_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/process/unique_fd.hpp"
#include "core/text/utf8.hpp"

namespace qorin::ops::logins {

namespace {

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

core::Result<void, core::IoError> make_directory(const std::string& path, std::uint32_t mode) {
  if (path.empty() || path[0] != '/' || holds_nul(path)) {
    return core::Err{core::IoError::custom(core::IoError::Kind::InvalidInput, "not an absolute path")};
  }
  // Each prefix in turn; an existing one is fine as long as the last is a
  // directory (checked below, without following a link).
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    // For "/a/b" the first slash found is at 2, giving "/a"; the next search finds none, giving
    // "/a/b" and ending the loop.
    const std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      return core::Err{core::IoError::last()};
    }
    if (slash == std::string::npos) break;
  }
  // EEXIST above is also what a file or a link of that name gives, so this open is what proves the
  // last component to be a directory. The mode then goes to the descriptor rather than the name,
  // and is not cut by the umask as mkdir's is.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return core::Err{core::IoError::last()};
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return core::Err{core::IoError::last()};
  return core::Unit{};
}

core::Result<void, core::IoError> remove_empty_directory(const std::string& path) {
  if (holds_nul(path)) {
    return core::Err{core::IoError::custom(core::IoError::Kind::InvalidInput, "path holds a NUL byte")};
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return core::Err{core::IoError::last()};
  return core::Unit{};
}

core::Result<void, core::IoError> remove_file(const std::string& path) {
  if (holds_nul(path)) {
    return core::Err{core::IoError::custom(core::IoError::Kind::InvalidInput, "path holds a NUL byte")};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::Err{core::IoError::last()};
  return core::Unit{};
}

bool path_exists(const std::string& path) {
  if (holds_nul(path)) return false;
  struct stat st {};
  // Any failure of stat reads as absent, so a dangling link or a parent that may not be searched
  // gives false as well.
  return ::stat(path.c_str(), &st) == 0;
}

core::Result<std::string, core::IoError> read_password_database(const std::string& path) {
  constexpr std::size_t kMaxBytes = 64u << 20;
  if (holds_nul(path)) {
    return core::Err{core::IoError::custom(core::IoError::Kind::InvalidInput, "path holds a NUL byte")};
  }
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the S_ISREG check
  // then refuses it.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return core::Err{core::IoError::last()};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::Err{core::IoError::last()};
  if (!S_ISREG(st.st_mode)) {
    return core::Err{core::IoError::custom(core::IoError::Kind::InvalidData, "not a regular file")};
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      // Counts the bytes really read, not st_size, so a file that grows meanwhile is still
      // bounded. Exactly 67108864 bytes pass, one more fails.
      if (out.size() + static_cast<std::size_t>(n) > kMaxBytes) {
        return core::Err{core::IoError::custom(core::IoError::Kind::TooLarge, "file too large")};
      }
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return core::Err{core::IoError::last()};
    }
  }
  // ProcessLoginsHost::read_passwd refuses such text instead of repairing it.
  if (!core::text::is_valid_utf8(out)) out = core::text::utf8_lossy(out);
  return out;
}

}  // namespace qorin::ops::logins
