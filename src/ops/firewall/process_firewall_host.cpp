/*
 * Carries out the firewall's work on the real system: child processes through spawn_argv, files
 * through direct system calls. To replace a file durably, a caller uses stage_file, sync_file,
 * commit_file and sync_directory in that order, so the content is on disk before the rename
 * exposes it and the rename itself is flushed last; discard_file drops a staged file that will not
 * be committed. The methods share nothing but the time limit set at construction.
 */
#include "ops/firewall/process_firewall_host.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "core/process/unique_fd.hpp"
#include "core/text/utf8.hpp"

namespace qorin::ops::firewall {
namespace {

using core::Err;
using core::UniqueFd;

const FirewallError kStagingFailed(FirewallError::Kind::StagingFailed);
const FirewallError kUnreadable(FirewallError::Kind::RulesetUnreadable);

constexpr std::string_view kStagePrefix = ".qorin-firewall-";
constexpr std::string_view kAlphanumerics =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The directory that holds a path and the path's last component; nothing
// for a path without a parent directory or without a plain last name.
struct Placement {
  std::string directory;
  std::string name;
};

std::optional<Placement> placement(const std::string& path) {
  // c_str() would end at an embedded NUL and name a different path, so such a path is refused
  // before a system call sees it.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // "/etc/qorin/firewall.nft" gives "/etc/qorin" and "firewall.nft"; "/x" gives "/" and "x", where
  // cutting at the slash would leave an empty directory.
  return Placement{slash == 0 ? std::string("/") : path.substr(0, slash), std::move(name)};
}

std::string joined(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

// Six random letters or digits; nothing when the kernel gives no random
// bytes.
std::optional<std::string> random_suffix() {
  unsigned char bytes[6];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  // The remainder maps a byte to one of 62 characters: 200 % 62 is 14, which is 'o'.
  for (unsigned char b : bytes) out.push_back(kAlphanumerics[b % kAlphanumerics.size()]);
  return out;
}

bool write_all(int fd, std::string_view bytes) {
  // A write may take only part of the bytes, so the loop goes on with the rest.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

FirewallResult<void> flush(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Err{kStagingFailed};
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. Read-only access
  // is enough for fsync, and a directory cannot be opened for writing.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return Err{kStagingFailed};
  if (::fsync(fd.get()) != 0) return Err{kStagingFailed};
  // release gives up ownership before the close, so the destructor does not close the descriptor
  // again and a close error can still be reported.
  if (::close(fd.release()) != 0) return Err{kStagingFailed};
  return {};
}

FirewallResult<core::process::CommandOutcome> ProcessFirewallHost::run(
    const std::string& program, const std::vector<std::string>& args) const {
  auto outcome = core::process::spawn_argv(program, args, program_limit_);
  if (!outcome) {
    return Err{FirewallError::nft_failed("could not run " + program + ": " +
                                         outcome.error().message())};
  }
  return std::move(outcome).value();
}

FirewallResult<std::optional<std::string>> ProcessFirewallHost::read_file(
    const std::string& path) const {
  if (path.find('\0') != std::string::npos) return Err{kUnreadable};
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    // Only ENOENT means there is no file; a denied or failed open must not pass for a missing
    // ruleset.
    if (errno == ENOENT) return std::optional<std::string>();
    return Err{kUnreadable};
  }
  struct stat st {};
  // Checks the descriptor already open, so the file tested is the file read even if the path is
  // replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Err{kUnreadable};
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFirewallFileBytes) return Err{kUnreadable};
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{kUnreadable};
    }
    if (n == 0) break;
    // The size is counted again because the file may grow after fstat.
    if (text.size() + static_cast<std::size_t>(n) > kMaxFirewallFileBytes) return Err{kUnreadable};
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!core::text::is_valid_utf8(text)) return Err{kUnreadable};
  return std::optional<std::string>(std::move(text));
}

FirewallResult<std::string> ProcessFirewallHost::stage_file(const std::string& target,
                                                            const std::string& content) const {
  auto where = placement(target);
  if (!where) return Err{kStagingFailed};
  // The directory stays open so that creating and unlinking the staged file act on the same
  // directory even if its path changes meanwhile.
  UniqueFd directory(
      ::open(where->directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!directory) return Err{kStagingFailed};

  // A name another file already has is drawn again; anything else ends it.
  std::string name;
  UniqueFd file;
  // O_EXCL makes a taken name fail with EEXIST instead of opening that file; after 100 taken names
  // the call gives up.
  for (int attempt = 0; attempt < 100 && !file; ++attempt) {
    auto suffix = random_suffix();
    if (!suffix) return Err{kStagingFailed};
    name = std::string(kStagePrefix) + *suffix;
    const int fd = ::openat(directory.get(), name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd >= 0) {
      file.reset(fd);
    } else if (errno != EEXIST) {
      return Err{kStagingFailed};
    }
  }
  if (!file) return Err{kStagingFailed};

  // The umask may have narrowed the mode; the file is exactly 0600.
  const bool written = ::fchmod(file.get(), 0600) == 0 && write_all(file.get(), content) &&
                       ::close(file.release()) == 0;
  if (!written) {
    // Closes the file if fchmod or a write failed; after a failed close it holds nothing, since
    // release already let go.
    file.reset();
    ::unlinkat(directory.get(), name.c_str(), 0);
    return Err{kStagingFailed};
  }
  return joined(where->directory, name);
}

FirewallResult<void> ProcessFirewallHost::sync_file(const std::string& path) const {
  return flush(path);
}

FirewallResult<void> ProcessFirewallHost::commit_file(const std::string& staged,
                                                      const std::string& target) const {
  if (staged.find('\0') != std::string::npos || target.find('\0') != std::string::npos)
    return Err{kStagingFailed};
  // rename does not work across file systems, which is why stage_file puts its file in the
  // target's own directory.
  if (::rename(staged.c_str(), target.c_str()) != 0) return Err{kStagingFailed};
  return {};
}

FirewallResult<void> ProcessFirewallHost::sync_directory(const std::string& target) const {
  auto where = placement(target);
  if (!where) return Err{kStagingFailed};
  // Syncing a file does not cover its name; the entry that the rename changed belongs to the
  // directory.
  return flush(where->directory);
}

void ProcessFirewallHost::discard_file(const std::string& path) const {
  if (path.find('\0') != std::string::npos) return;
  ::unlink(path.c_str());
}

}  // namespace qorin::ops::firewall
