#include "core/fs/disarm_set_id_files.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <string>

#include "core/process/unique_fd.hpp"

namespace qorin::core::fs {

Visit SetIdDisarm::entry(int dir, const char* name, unsigned char type) {
  if (type == DT_REG || type == DT_UNKNOWN) return disarm(dir, name);
  // A directory on another file system than the root's is not entered.
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Visit::Skip;
  return S_ISDIR(st.st_mode) && st.st_dev == root_dev_ ? Visit::Enter : Visit::Skip;
}

bool SetIdDisarm::armed(const struct stat& st) const {
  return S_ISREG(st.st_mode) && (st.st_mode & (S_ISUID | S_ISGID)) != 0 && (st.st_uid == uid_ || st.st_gid == gid_);
}

// A regular file of the owner's loses both set-id bits. The change goes
// through a descriptor that names the very inode that was checked, never
// the name again, and the file is never opened for reading: an open could
// wait on a lease its owner holds.
Visit SetIdDisarm::disarm(int dir, const char* name) {
  struct stat listed {};
  if (::fstatat(dir, name, &listed, AT_SYMLINK_NOFOLLOW) != 0) return Visit::Skip;
  // It became a directory since it was listed: entered like any other.
  if (S_ISDIR(listed.st_mode)) return Visit::Enter;
  if (!armed(listed)) return Visit::Skip;
  UniqueFd file(::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return Visit::Skip;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !armed(st)) return Visit::Skip;
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  if (::chmod(self.c_str(), st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID)) == 0) ++disarmed_;
  return Visit::Skip;
}

std::uint64_t disarm_set_id_files(std::string_view path, std::uint32_t uid, std::uint32_t gid) {
  if (path.find('\0') != std::string_view::npos) return 0;
  const std::string p(path);
  UniqueFd root(::open(p.c_str(), kWalkDirectoryFlags));
  if (!root.valid()) return 0;
  SetIdDisarm disarm(uid, gid);
  walk_tree(std::move(root), disarm, disarm.options());
  return disarm.disarmed();
}

}  // namespace qorin::core::fs
