#include "core/fs/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/process/unique_fd.hpp"

namespace qorin::core::fs {

Visit TreeRemoval::entry(int dir, const char* name, unsigned char type) {
  // Anything but a directory goes at once (a link itself, never what it
  // names); a directory is entered first.
  if (type == DT_DIR || !remove_entry(dir, name)) return Visit::Enter;
  return Visit::Skip;
}

Visit TreeRemoval::not_entered(int dir, const char* name, int error) {
  // What replaced the directory (a link to anywhere) is removed itself,
  // never followed.
  if (error == ENOTDIR || error == ELOOP) {
    remove_entry(dir, name);
  } else if (error != ENOENT) {
    failed(error);
  }
  return Visit::Skip;
}

void TreeRemoval::left(int parent, const char* name) { remove_directory(parent, name); }

bool TreeRemoval::fault(WalkFault what, int) {
  if (what == WalkFault::DirectoryLost) failed(ENOTEMPTY);
  return true;
}

void TreeRemoval::failed(int error) {
  if (!error_) error_ = IoError::from_errno(error);
}

// Removes an entry that is not a directory. False (nothing removed) when
// it is one after all: its owner made it one since it was listed.
bool TreeRemoval::remove_entry(int dir, const char* name) {
  if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return true;
  if (errno == EISDIR) return false;
  failed(errno);
  return true;
}

// Removes an emptied directory; what its owner put in its place meanwhile
// (a link, a file) is removed itself.
void TreeRemoval::remove_directory(int dir, const char* name) {
  if (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return;
  if (errno == ENOTDIR) {
    remove_entry(dir, name);
    return;
  }
  failed(errno);
}

Result<void, IoError> remove_tree(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return Err{IoError::custom(IoError::Kind::InvalidInput,
                               "file name contained an unexpected NUL byte")};
  }
  std::string whole(path);
  while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
  const std::size_t slash = whole.rfind('/');
  const std::string parent_path =
      slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : whole.substr(0, slash));
  const std::string name = slash == std::string::npos ? whole : whole.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return Err{IoError::custom(IoError::Kind::InvalidInput, "not a removable path")};
  }
  UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) {
    if (errno == ENOENT) return Unit{};
    return Err{IoError::last()};
  }
  UniqueFd root(::openat(parent.get(), name.c_str(), kWalkDirectoryFlags));
  if (!root.valid()) {
    const int error = errno;
    if (error == ENOENT) return Unit{};
    // A link, a file: the entry itself goes.
    if (error == ENOTDIR || error == ELOOP) {
      if (::unlinkat(parent.get(), name.c_str(), 0) == 0 || errno == ENOENT) return Unit{};
      return Err{IoError::last()};
    }
    return Err{IoError::from_errno(error)};
  }
  TreeRemoval removal;
  walk_tree(std::move(root), removal, removal.options());
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    const int error = errno;
    if (error == ENOTDIR && ::unlinkat(parent.get(), name.c_str(), 0) == 0) return Unit{};
    if (removal.error()) return Err{*removal.error()};
    return Err{IoError::from_errno(error)};
  }
  if (removal.error()) return Err{*removal.error()};
  return Unit{};
}

}  // namespace qorin::core::fs
