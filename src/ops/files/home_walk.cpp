/*
 * Walks from an account's home to a directory one component at a time and writes or removes files
 * relative to the descriptor it ends on. Each name is opened in the directory held from the step
 * before, without following a link, and the opened object must be a directory of the account's.
 * walk_directories reports where it stopped, and open_parent_directory turns that into a
 * FilesOpError. write_in_home and remove_in_home create no parents, so these must exist before a
 * write.
 */
#include "ops/files/home_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/priv/privs.hpp"
#include "core/process/write_whole.hpp"

namespace qorin::ops::files {

namespace {

using core::Err;
using core::Result;
using core::Unit;
using core::UniqueFd;
using Kind = FilesOpError::Kind;
namespace privs = core::privs;

// O_PATH needs no read permission on the directory itself, so one with mode 0300 can still be
// passed through. With O_NOFOLLOW and O_DIRECTORY together, a link in its place fails to open.
constexpr int kTraverseFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Sets the mode of the object behind an O_PATH descriptor: fchmod refuses
// such descriptors, but the descriptor's own entry in /proc names exactly the
// object that was opened, whatever has been renamed or swapped meanwhile.
bool set_mode_through_descriptor(int fd, mode_t mode) noexcept {
  char path[32] = "/proc/self/fd/";
  // The prefix is 14 characters long, so the digits start over its closing NUL. The path is built
  // in a fixed buffer, without heap use.
  std::size_t at = 14;
  char digits[16];
  std::size_t count = 0;
  unsigned value = static_cast<unsigned>(fd);
  do {
    // Digits come out lowest first, so 27 is stored as 7, 2 and copied back in reverse.
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < sizeof digits);
  while (count > 0) path[at++] = digits[--count];
  path[at] = '\0';
  return ::chmod(path, mode) == 0;
}

Result<UniqueFd, WalkStop> stop(WalkStop::Kind kind, std::size_t depth) noexcept {
  return Err{WalkStop{kind, depth}};
}

}  // namespace

std::optional<std::vector<std::string>> components_below(const std::string& home,
                                                         const std::string& path) {
  // With home /home/alice, the home itself and "/home/alice/" are too short, and /home/alicex/a
  // fails the "/" test. The length test comes first so that the index below it is in range. A NUL
  // would cut the path short in the system calls.
  if (path.find('\0') != std::string::npos || path.size() <= home.size() + 1 ||
      path.compare(0, home.size(), home) != 0 || path[home.size()] != '/') {
    return std::nullopt;
  }
  std::vector<std::string> names;
  std::string_view rest(path);
  rest.remove_prefix(home.size() + 1);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    // Odd names are refused, not normalised: "a//b" gives nothing. ".." is no link, so O_NOFOLLOW
    // would not stop it from climbing out.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    if (rest.empty()) return std::nullopt;  // a trailing "/"
  }
  return names;
}

bool owned_directory(int fd, uid_t uid) noexcept {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

Result<UniqueFd, WalkStop> walk_directories(const std::string& home,
                                            std::span<const std::string> names, uid_t uid,
                                            const WalkOptions& options) noexcept {
  using K = WalkStop::Kind;
  UniqueFd current(::open(home.c_str(), kTraverseFlags));
  // Depth 0 stands for the home, depth i + 1 for names[i]; open_parent_directory relies on this to
  // tell the two apart.
  if (!current.valid()) return stop(errno == ENOENT ? K::Missing : K::Unusable, 0);
  if (!owned_directory(current.get(), uid)) return stop(K::Unusable, 0);
  // Without names the home is itself the last directory, so last_mode applies to it; a negative
  // last_mode leaves the mode alone.
  if (names.empty() && options.last_mode >= 0 &&
      !set_mode_through_descriptor(current.get(), static_cast<mode_t>(options.last_mode))) {
    return stop(K::Unusable, 0);
  }

  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const std::size_t depth = i + 1;
    const bool last = depth == names.size();
    bool made = false;
    if (options.make_missing) {
      // Made closed (0700) and opened for real, so its final mode is set on
      // the descriptor before anyone else can use it.
      auto created = privs::make_directory_in_directory(current.get(), name, 0700);
      // An existing entry is no error: it is opened and checked below like any other, and keeps
      // its mode unless it is the last and last_mode is set.
      if (created) {
        made = true;
      } else if (created.error().kind() != core::IoError::Kind::AlreadyExists) {
        return stop(K::Unusable, depth);
      }
    }
    // A new directory is opened for reading because fchmod needs a real descriptor; an existing
    // one may be unreadable to the account, so O_PATH has to do.
    const int flags = made ? (O_RDONLY | O_DIRECTORY | O_NOFOLLOW) : kTraverseFlags;
    auto next = privs::open_in_directory(current.get(), name, flags);
    if (!next) {
      // A directory that was just made and is gone again counts as Unusable, not Missing.
      const bool missing = !made && next.error().raw_os_error() == ENOENT;
      return stop(missing ? K::Missing : K::Unusable, depth);
    }
    if (!owned_directory(next->get(), uid)) return stop(K::Unusable, depth);
    const bool set_last = last && options.last_mode >= 0;
    if (made || set_last) {
      // last_mode wins over made_mode. With a/b both new, made_mode 0755 and last_mode 0750, a
      // gets 0755 and b gets 0750.
      const mode_t mode = set_last ? static_cast<mode_t>(options.last_mode) : options.made_mode;
      const bool set = made ? ::fchmod(next->get(), mode) == 0
                            : set_mode_through_descriptor(next->get(), mode);
      if (!set) return stop(K::Unusable, depth);
    }
    current = std::move(*next);
  }
  return current;
}

Result<UniqueFd, FilesOpError> open_parent_directory(const std::string& home,
                                                     const core::validation::RelativePath& path,
                                                     uid_t uid, bool existing_only) noexcept {
  const auto& components = path.components();
  WalkOptions options;
  options.make_missing = !existing_only;
  options.made_mode = 0755;
  auto walked = walk_directories(
      home, std::span<const std::string>(components.data(), components.size() - 1), uid, options);
  if (!walked) {
    // A missing parent is also ParentNotUsable; NoSuchEntry is kept for the file itself.
    return Err{FilesOpError(walked.error().depth == 0 ? Kind::HomeNotUsable : Kind::ParentNotUsable)};
  }
  return std::move(*walked);
}

Result<void, FilesOpError> write_in_directory(int dir, std::string_view temp_name,
                                              std::string_view name, std::string_view content,
                                              std::uint32_t mode) noexcept {
  // The content stays under the temporary name, closed to others, until it is complete, has its
  // final mode and is synced. The rename comes last, so the real name does not show a partly
  // written file.
  auto file = privs::create_file_in_directory(dir, temp_name, 0600);
  if (!file) return Err{FilesOpError(Kind::WriteFailed)};

  // fchmod on the descriptor: the process umask plays no part in the mode.
  const bool written = core::write_whole(file->get(), content) &&
                       ::fchmod(file->get(), static_cast<mode_t>(mode)) == 0 &&
                       ::fsync(file->get()) == 0 &&
                       privs::rename_in_directory(dir, temp_name, name).has_value();
  file->reset();
  // A failure at any step up to the rename leaves the old file under its name; only the temporary
  // entry is cleared away.
  if (!written) {
    (void)privs::remove_file_in_directory(dir, temp_name);
    return Err{FilesOpError(Kind::WriteFailed)};
  }
  // Make the rename itself durable where the directory can be read; a
  // directory the account keeps unreadable (0300) is left to the file
  // system's own journal.
  UniqueFd readable(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The result is ignored because the new file is already in place.
  if (readable.valid()) (void)::fsync(readable.get());
  return Unit{};
}

Result<void, FilesOpError> write_in_home(const std::string& home,
                                         const core::validation::RelativePath& path,
                                         std::string_view temp_name, std::string_view content,
                                         std::uint32_t mode, uid_t uid) noexcept {
  auto parent = open_parent_directory(home, path, uid, true);
  if (!parent) return Err{parent.error()};
  return write_in_directory(parent->get(), temp_name, path.file_name(), content, mode);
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
    // A file with a second hard link is refused too, even when the account owns it.
    if (::fstat(entry->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != uid) {
      return Err{FilesOpError(Kind::NotOwnedRegularFile)};
    }
  }
  auto removed = privs::remove_file_in_directory(dir, name);
  if (!removed) {
    // The entry may have gone since the check above, which is answered like one that was never
    // there.
    if (removed.error().kind() == core::IoError::Kind::NotFound) return Err{FilesOpError(Kind::NoSuchEntry)};
    return Err{FilesOpError(Kind::RemoveFailed)};
  }
  return Unit{};
}

}  // namespace qorin::ops::files
