#include "ops/files/home_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/priv/privs.hpp"

namespace qorin::ops::files {

namespace {

using core::Err;
using core::Result;
using core::Unit;
using core::UniqueFd;
using Kind = FilesOpError::Kind;
namespace privs = core::privs;

constexpr int kTraverseFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool owned_directory(int fd, uid_t uid) noexcept {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

bool write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<UniqueFd, FilesOpError> open_parent_directory(const std::string& home,
                                                     const core::validation::RelativePath& path,
                                                     uid_t uid, bool existing_only) noexcept {
  UniqueFd current(::open(home.c_str(), kTraverseFlags));
  if (!current.valid() || !owned_directory(current.get(), uid)) return Err{FilesOpError(Kind::HomeNotUsable)};

  const auto& components = path.components();
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const std::string& name = components[i];
    bool made = false;
    if (!existing_only) {
      auto created = privs::make_directory_in_directory(current.get(), name, 0700);
      if (created) {
        made = true;
      } else if (created.error().kind() != core::IoError::Kind::AlreadyExists) {
        return Err{FilesOpError(Kind::ParentNotUsable)};
      }
    }
    // A directory made just now is opened for real, to set its mode on the
    // descriptor; everything else is only passed through.
    const int flags = made ? (O_RDONLY | O_DIRECTORY | O_NOFOLLOW) : kTraverseFlags;
    auto next = privs::open_in_directory(current.get(), name, flags);
    if (!next || !owned_directory(next->get(), uid)) return Err{FilesOpError(Kind::ParentNotUsable)};
    if (made && ::fchmod(next->get(), 0755) != 0) return Err{FilesOpError(Kind::ParentNotUsable)};
    current = std::move(*next);
  }
  return current;
}

Result<void, FilesOpError> write_in_home(const std::string& home,
                                         const core::validation::RelativePath& path,
                                         std::string_view temp_name, std::string_view content,
                                         std::uint32_t mode, uid_t uid) noexcept {
  auto parent = open_parent_directory(home, path, uid, true);
  if (!parent) return Err{parent.error()};
  const int dir = parent->get();

  auto file = privs::create_file_in_directory(dir, temp_name, 0600);
  if (!file) return Err{FilesOpError(Kind::WriteFailed)};

  // fchmod on the descriptor: the process umask plays no part in the mode.
  const bool written = write_all(file->get(), content) &&
                       ::fchmod(file->get(), static_cast<mode_t>(mode)) == 0 &&
                       ::fsync(file->get()) == 0 &&
                       privs::rename_in_directory(dir, temp_name, path.file_name()).has_value();
  file->reset();
  if (!written) {
    (void)privs::remove_file_in_directory(dir, temp_name);
    return Err{FilesOpError(Kind::WriteFailed)};
  }
  // Make the rename itself durable where the directory can be read; a
  // directory the account keeps unreadable (0300) is left to the file
  // system's own journal.
  UniqueFd readable(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable.valid()) (void)::fsync(readable.get());
  return Unit{};
}

Result<void, FilesOpError> remove_in_home(const std::string& home,
                                          const core::validation::RelativePath& path,
                                          uid_t uid) noexcept {
  auto parent = open_parent_directory(home, path, uid, true);
  if (!parent) return Err{parent.error()};
  const int dir = parent->get();
  const std::string_view name = path.file_name();

  {
    // O_PATH with O_NOFOLLOW opens a link as itself, so a link is seen (and
    // refused) as a link, and a file the account made unreadable is still
    // inspected.
    auto entry = privs::open_in_directory(dir, name, O_PATH | O_NOFOLLOW);
    if (!entry) {
      if (entry.error().kind() == core::IoError::Kind::NotFound) return Err{FilesOpError(Kind::NoSuchEntry)};
      return Err{FilesOpError(Kind::NotOwnedRegularFile)};
    }
    struct stat st {};
    if (::fstat(entry->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != uid) {
      return Err{FilesOpError(Kind::NotOwnedRegularFile)};
    }
  }
  auto removed = privs::remove_file_in_directory(dir, name);
  if (!removed) {
    if (removed.error().kind() == core::IoError::Kind::NotFound) return Err{FilesOpError(Kind::NoSuchEntry)};
    return Err{FilesOpError(Kind::RemoveFailed)};
  }
  return Unit{};
}

}  // namespace qorin::ops::files
