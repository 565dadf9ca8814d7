/*
 * Changes the owner of a whole tree by descriptor and name, children before the root. The walker
 * feeds each entry to the visitor, which changes its owner, restores its mode if it had set-id
 * bits, and only then lets a directory be entered. The first error is kept in the visitor and ends
 * the walk, and the root is changed only when none was kept.
 */
#include "core/fs/hand_over_tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/process/unique_fd.hpp"

namespace qorin::core::fs {

int chmod_through_proc(int dir, const char* name, mode_t mode) {
  UniqueFd entry(::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry.valid()) return -1;
  struct stat st {};
  if (::fstat(entry.get(), &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  // fchmod refuses an O_PATH descriptor, so the mode is set through its /proc path, which leads to
  // the very inode checked above even if the name now points elsewhere.
  const std::string proc = "/proc/self/fd/" + std::to_string(entry.get());
  return ::chmod(proc.c_str(), mode);
}

namespace {

// The mode of `name` in `dir`, never through a link, also where glibc
// lacks AT_SYMLINK_NOFOLLOW for fchmodat (see chmod_through_proc).
int chmod_no_follow(int dir, const char* name, mode_t mode) {
  if (::fchmodat(dir, name, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  if (errno != ENOTSUP && errno != EOPNOTSUPP) return -1;
  return chmod_through_proc(dir, name, mode);
}

}  // namespace

bool TreeHandOver::hand_over(int dir, const char* name, const struct stat& st) {
  const int flags = *name == '\0' ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  if (::fchownat(dir, name, uid_, gid_, flags) != 0) {
    fail(errno);
    return false;
  }
  // Root's change of owner clears the set-id bits of a file.
  if (S_ISLNK(st.st_mode) || (st.st_mode & (S_ISUID | S_ISGID)) == 0) return true;
  // `st` was read before the owner changed, so it still has the lost bits. The mask drops the file
  // type: 0104755 becomes 04755.
  const int changed = *name == '\0' ? ::fchmod(dir, st.st_mode & 07777)
                                    : chmod_no_follow(dir, name, st.st_mode & 07777);
  if (changed != 0) {
    fail(errno);
    return false;
  }
  return true;
}

Visit TreeHandOver::entry(int dir, const char* name, unsigned char) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    fail(errno);
    return Visit::Stop;
  }
  if (!hand_over(dir, name, st)) return Visit::Stop;
  return S_ISDIR(st.st_mode) ? Visit::Enter : Visit::Skip;
}

Visit TreeHandOver::not_entered(int, const char*, int error) {
  if (error == ENOENT || error == ENOTDIR || error == ELOOP) return Visit::Skip;
  fail(error);
  return Visit::Stop;
}

bool TreeHandOver::fault(WalkFault, int error) {
  fail(error);
  return false;
}

void TreeHandOver::fail(int error) {
  if (!failure_) failure_ = IoError::from_errno(error);
}

Result<void, IoError> hand_over_tree(std::string_view path, std::uint32_t uid, std::uint32_t gid) {
  // c_str() would end at the NUL, so "a\0b" would hand over "a" instead.
  if (path.find('\0') != std::string_view::npos) {
    return Err{IoError::custom(IoError::Kind::InvalidInput,
                               "file name contained an unexpected NUL byte")};
  }
  UniqueFd root(::open(std::string(path).c_str(), kWalkDirectoryFlags));
  if (!root.valid()) return Err{IoError::last()};
  struct stat st {};
  if (::fstat(root.get(), &st) != 0) return Err{IoError::last()};
  // The root's own descriptor outlives the walk, which takes the first.
  UniqueFd top(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
  if (!top.valid()) return Err{IoError::last()};
  TreeHandOver walk(uid, gid);
  walk_tree(std::move(root), walk, walk.options());
  if (walk.failure()) return Err{*walk.failure()};
  // `st` dates from before the walk, so the root gets back the mode it had then.
  if (!walk.hand_over(top.get(), "", st)) return Err{*walk.failure()};
  return Unit{};
}

}  // namespace qorin::core::fs
