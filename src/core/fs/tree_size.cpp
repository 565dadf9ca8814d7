/*
 * Measures a tree by letting the walker present each entry to a visitor that keeps running totals.
 * Depending on the options, an entry is either judged by its listed type, with metadata read only
 * where needed, or always read by metadata. The three entry points differ in what they accept as
 * root, whether they report errors and which totals they return.
 */
#include "core/fs/tree_size.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <string>

#include "core/process/unique_fd.hpp"

namespace qorin::core::fs {

namespace {

// Sticks at the maximum instead of wrapping: 2^64-1 plus 1 stays 2^64-1.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

IoError nul_in_name() {
  return IoError::custom(IoError::Kind::InvalidInput, "file name contained an unexpected NUL byte");
}

}  // namespace

// Has to run before the first entry, which is compared with `root_dev_`. The root is never listed
// as an entry, so its blocks and inode are counted here; its own size stays out of the total.
void TreeSize::started(const struct stat& root) {
  root_dev_ = root.st_dev;
  if (how_.usage) count_usage(root);
}

Visit TreeSize::entry(int dir, const char* name, unsigned char type) {
  if (how_.same_device_only || how_.count_every_entry || how_.usage) return measured(dir, name);
  switch (type) {
    case DT_DIR:
      return Visit::Enter;
    case DT_REG:
    // Some file systems list no type, so an unknown entry is settled by its metadata and may turn
    // out to be a directory.
    case DT_UNKNOWN: {
      struct stat st {};
      if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Visit::Skip;
      if (S_ISREG(st.st_mode)) {
        total_ = saturating_add(total_, static_cast<std::uint64_t>(st.st_size));
      } else if (S_ISDIR(st.st_mode)) {
        return Visit::Enter;
      }
      return Visit::Skip;
    }
    default:
      return Visit::Skip;  // links, FIFOs, sockets and devices count 0
  }
}

// One entry read by its metadata, for the counts that d_type cannot give:
// the device of a directory, the size of anything that is not a regular
// file.
Visit TreeSize::measured(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Visit::Skip : fail(errno);
  }
  // A mount point shows the device of what is mounted on it, so this test keeps such a directory
  // out of the usage as well as out of the walk.
  if (how_.usage && (!how_.same_device_only || st.st_dev == root_dev_)) count_usage(st);
  if (S_ISDIR(st.st_mode)) {
    return !how_.same_device_only || st.st_dev == root_dev_ ? Visit::Enter : Visit::Skip;
  }
  // Directories have returned already, so their own size is not added even under
  // `count_every_entry`.
  if (S_ISREG(st.st_mode) || how_.count_every_entry) {
    total_ = saturating_add(total_, static_cast<std::uint64_t>(st.st_size));
  }
  return Visit::Skip;
}

Visit TreeSize::not_entered(int, const char*, int error) {
  // Gone, or no longer a directory: its owner changed it meanwhile.
  if (error == ENOENT || error == ENOTDIR || error == ELOOP) return Visit::Skip;
  return fail(error);
}

bool TreeSize::fault(WalkFault what, int error) {
  if (what == WalkFault::DirectoryLost) return true;  // moved by its owner: left out
  // Only a strict walk gets Stop from fail(), so otherwise this is true and the walk goes on past
  // the unreadable directory.
  return fail(error) != Visit::Stop;
}

Visit TreeSize::fail(int error) {
  if (!how_.strict) return Visit::Skip;
  if (!failure_) failure_ = IoError::from_errno(error);
  return Visit::Stop;
}

// One inode's blocks, once however many links name it.
void TreeSize::count_usage(const struct stat& st) {
  // A directory's link count can exceed 1 because of its subdirectories, so it bypasses the set,
  // and single-link files need no remembering. Of a file with three names in the tree, the first
  // is inserted and counted and the other two return here, while the apparent total still adds its
  // size three times.
  if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 && !seen_.emplace(st.st_dev, st.st_ino).second) return;
  // st_blocks is in units of 512 bytes whatever the file system's block size: 8 blocks make 4096
  // bytes.
  allocated_ = saturating_add(allocated_, static_cast<std::uint64_t>(st.st_blocks) * 512u);
  inodes_ = saturating_add(inodes_, 1);
}

std::uint64_t directory_size(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return 0;
  const std::string p(path);
  UniqueFd root(::open(p.c_str(), kWalkDirectoryFlags));
  if (!root.valid()) {
    struct stat st {};
    // The directory open also fails on a regular file, which then gives its own size; a link is
    // not followed and gives 0.
    if (::fstatat(AT_FDCWD, p.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      return static_cast<std::uint64_t>(st.st_size);
    }
    return 0;
  }
  TreeSize size{TreeMeasure{}};
  walk_tree(std::move(root), size, size.options());
  return size.total();
}

Result<std::uint64_t, IoError> measure_tree(std::string_view path, const TreeMeasure& how) {
  if (path.find('\0') != std::string_view::npos) return Err{nul_in_name()};
  UniqueFd root(::open(std::string(path).c_str(), kWalkDirectoryFlags));
  if (!root.valid()) return Err{IoError::last()};
  TreeSize size(how);
  walk_tree(std::move(root), size, size.options());
  if (size.failure()) return Err{*size.failure()};
  return size.total();
}

Result<TreeUsage, IoError> measure_tree_usage(std::string_view path, TreeMeasure how) {
  if (path.find('\0') != std::string_view::npos) return Err{nul_in_name()};
  // Set on the by-value copy, so the caller's options stay unchanged, and before the visitor
  // copies them, since it decides there how entries are read.
  how.usage = true;
  UniqueFd root(::open(std::string(path).c_str(), kWalkDirectoryFlags));
  if (!root.valid()) return Err{IoError::last()};
  TreeSize size(how);
  walk_tree(std::move(root), size, size.options());
  if (size.failure()) return Err{*size.failure()};
  return TreeUsage{size.total(), size.allocated(), size.inodes()};
}

}  // namespace qorin::core::fs
