/*
 * Reads, stages, swaps and removes one directory entry through a descriptor of its parent
 * directory, so renaming that directory midway does not redirect later steps. A replacing write
 * goes through open, read, stage and swap_in, then sync_directory, since the flushes inside stage
 * cover the temporary name but not the later rename. The name stage returns is the caller's to
 * pass on to swap_in or discard.
 */
#include "ops/safe_write/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "core/priv/privs.hpp"
#include "core/process/write_whole.hpp"
#include "ops/safe_write/step_hook.hpp"

namespace qorin::ops::safe_write::detail {
namespace {

using core::Err;
using core::IoError;

// Sole owner of a descriptor; a copy would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's error (it can carry a late write error).
  int close() {
    if (fd_ < 0) return 0;
    int fd = fd_;
    // Cleared before the close, so the destructor cannot close a number that another thread may
    // have been given meanwhile.
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

// Only a read of 0 ends the loop, so short reads are harmless; on an error the bytes gathered so
// far are dropped.
core::Result<std::string, IoError> read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{IoError::last()};
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string temp_name(std::string_view prefix) {
  // Unpredictable names keep other writers from guessing the next one; the
  // exclusive create is what makes a clash harmless.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are inclusive: 0 to 61 covers the 62 characters and leaves out the terminating NUL
  // at index 62.
  std::uniform_int_distribution<int> pick(0, 61);
  std::string name(prefix);
  for (int i = 0; i < 6; ++i) name.push_back(kAlphabet[pick(rng)]);
  return name;
}

}  // namespace

core::Result<Target, IoError> Target::open(std::string_view path) {
  const auto slash = path.rfind('/');
  // A NUL is refused because c_str() would end the path there and the system calls would see a
  // different name.
  if (slash == std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return Err{IoError::custom(IoError::Kind::InvalidInput,
                               "the configuration path has no parent directory")};
  }
  const std::string_view name = path.substr(slash + 1);
  // No empty name, ".", or "..": the target must be an entry of its directory.
  if (auto checked = core::privs::directory_entry_name(name); !checked) return Err{checked.error()};
  // For "/a.conf" the slash is at 0 and the text before it is empty, so the root is named
  // outright; "/etc/a.conf" gives "/etc".
  const std::string directory = slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
  const int raw = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return Err{IoError::last()};
  return Target(std::string(path), std::string(name),
                std::make_shared<const core::UniqueFd>(raw));
}

core::Result<std::optional<FileSnapshot>, ReadFailure> Target::read() const {
  // What the entry is decides before anything is opened: opening a FIFO
  // would wait for a writer, and a device may act on being opened.
  auto refuse_non_regular = [](mode_t type) -> core::Result<std::optional<FileSnapshot>, ReadFailure> {
    if (S_ISLNK(type)) return Err{ReadFailure{true, IoError::from_errno(ELOOP)}};
    if (S_ISDIR(type)) return Err{ReadFailure{false, IoError::from_errno(EISDIR)}};
    return Err{ReadFailure{false, IoError::custom(IoError::Kind::InvalidData, "not a regular file")}};
  };
  struct stat st {};
  if (::fstatat(dir(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<FileSnapshot>{};
    return Err{ReadFailure{false, IoError::last()}};
  }
  if (!S_ISREG(st.st_mode)) return refuse_non_regular(st.st_mode);
  // The entry may change between the look and the open: O_NOFOLLOW and
  // O_NONBLOCK keep a link or a FIFO swapped in meanwhile from being
  // followed or from blocking, and the descriptor is checked again.
  Fd fd(::openat(dir(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    // An entry removed since the look counts as absent, just as if fstatat had missed it.
    if (errno == ENOENT) return std::optional<FileSnapshot>{};
    return Err{ReadFailure{errno == ELOOP, IoError::last()}};
  }
  // Overwrites the earlier look, so the mode and owner recorded below belong to the same file the
  // bytes come from.
  if (::fstat(fd.get(), &st) != 0) return Err{ReadFailure{false, IoError::last()}};
  if (!S_ISREG(st.st_mode)) return refuse_non_regular(st.st_mode);
  auto bytes = read_all(fd.get());
  if (!bytes) return Err{ReadFailure{false, bytes.error()}};
  FileSnapshot snap;
  snap.bytes = std::move(bytes).value();
  // Drops the file type and keeps the set-id and sticky bits: 0100640 becomes 0640.
  snap.mode = st.st_mode & 07777;
  snap.uid = st.st_uid;
  snap.gid = st.st_gid;
  return std::optional<FileSnapshot>(std::move(snap));
}

core::Result<std::string, StageFailure> Target::stage(std::string_view bytes, std::uint32_t mode,
                                                      std::optional<Owner> owner,
                                                      std::string_view prefix) const {
  std::string temp;
  int raw = -1;
  for (int attempt = 0; attempt < 64; ++attempt) {
    temp = temp_name(prefix);
    raw = ::openat(dir(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a name clash is worth another name; other errors end the loop at once, and 64 clashes
    // in a row are reported as EEXIST.
    if (raw >= 0 || errno != EEXIST) break;
  }
  if (raw < 0) return Err{StageFailure{false, IoError::last()}};
  Fd fd(raw);
  auto fail = [&](bool flushing) {
    // The error is taken first, because the close and the unlink below may overwrite errno.
    StageFailure failure{flushing, IoError::last()};
    fd.close();
    discard(temp);
    return Err{failure};
  };
  if (!core::write_whole(fd.get(), bytes)) return fail(false);
  // Until here the file is at most 0600, so a partly written one is not open to others. fchmod
  // ignores the umask: 0644 stays 0644 even under umask 077.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode & 07777)) != 0) return fail(false);
  if (owner && ::fchown(fd.get(), owner->uid, owner->gid) != 0) return fail(false);
  // fchown clears set-id bits; put the mode back exactly as recorded.
  if (owner && (mode & 06000) && ::fchmod(fd.get(), static_cast<mode_t>(mode & 07777)) != 0)
    return fail(false);
  // The bytes must reach the disk before the caller's rename, or a power loss could leave the
  // target's name on an incomplete file.
  if (file_calls().fsync(fd.get()) != 0) return fail(true);
  // If this fails, the close inside fail does nothing, since the descriptor is already given up.
  if (fd.close() != 0) return fail(true);
  if (file_calls().fsync(dir()) != 0) return fail(true);
  return temp;
}

core::Result<void, IoError> Target::swap_in(const std::string& temp_name) const {
  if (file_calls().renameat(dir(), temp_name.c_str(), dir(), name_.c_str()) != 0) {
    return Err{IoError::last()};
  }
  return core::Unit{};
}

core::Result<void, IoError> Target::remove() const {
  // With flags 0 a directory is refused rather than removed. The removal survives a power loss for
  // certain only after sync_directory.
  if (file_calls().unlinkat(dir(), name_.c_str(), 0) != 0 && errno != ENOENT) {
    return Err{IoError::last()};
  }
  return core::Unit{};
}

// The new entry is not flushed here; NotedChange::note relies on the directory flush of the note
// it stages next.
core::Result<std::string, IoError> Target::link_beside(std::string_view prefix) const {
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string name = temp_name(prefix);
    if (::linkat(dir(), name_.c_str(), dir(), name.c_str(), 0) == 0) return name;
    if (errno != EEXIST) return Err{IoError::last()};
  }
  return Err{IoError::from_errno(EEXIST)};
}

core::Result<void, IoError> Target::remove_beside(const std::string& name) const {
  if (file_calls().unlinkat(dir(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return Err{IoError::last()};
  }
  return core::Unit{};
}

void Target::discard(const std::string& temp_name) const {
  (void)file_calls().unlinkat(dir(), temp_name.c_str(), 0);
}

core::Result<void, IoError> Target::sync_directory() const {
  if (file_calls().fsync(dir()) != 0) return Err{IoError::last()};
  return core::Unit{};
}

}  // namespace qorin::ops::safe_write::detail
