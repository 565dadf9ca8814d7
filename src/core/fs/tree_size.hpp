// What a tree holds: its apparent size and what it costs on disk, measured
// through the one walker (tree_walker.hpp) by the visitor TreeSize.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "core/fs/tree_walker.hpp"
#include "core/process/io_error.hpp"
#include "core/result.hpp"

namespace qorin::core::fs {

// The apparent size in bytes of the regular files below `path` (or of `path`
// itself when it is a regular file). Symbolic links count 0 and are never
// followed, nothing but directories is ever opened, and what cannot be read
// counts 0. The walk is descriptor-relative and iterative, so a tree that its
// owner changes during the walk, or nests without limit, cannot lead it
// outside the tree or exhaust the stack. The sum saturates at 2^64-1.
std::uint64_t directory_size(std::string_view path);

// How measure_tree counts. The defaults give directory_size's count.
struct TreeMeasure {
  // Directories on another file system than the root's are neither counted
  // nor entered.
  bool same_device_only = false;
  // Symbolic links, FIFOs, sockets and devices add their own size too.
  bool count_every_entry = false;
  // A directory, entry or metadata that cannot be read fails the walk. An
  // entry that disappears (or stops being a directory) between being listed
  // and being read is left out: its owner removed or replaced it meanwhile,
  // as a live site does with its sessions and caches.
  bool strict = false;
  // Also count what the tree costs its owner on disk (see TreeUsage); every
  // entry is then read by its metadata.
  bool usage = false;
};

// What a tree costs on disk, as a quota charges it: the allocated blocks
// (st_blocks, in bytes) and the number of inodes, each inode once however
// many hard links name it, directories (the root included) counted like
// everything else. A sparse file costs the blocks it has, not its length.
struct TreeUsage {
  std::uint64_t apparent_bytes = 0;  // what measure_tree gives
  std::uint64_t allocated_bytes = 0;
  std::uint64_t inodes = 0;
};

// The same walk as directory_size, counted as `how` says, from a root that
// must be a directory itself (a symbolic link there is refused, not
// followed). Fails only for the root, or under `strict`.
Result<std::uint64_t, IoError> measure_tree(std::string_view path, const TreeMeasure& how);

// measure_tree, with the usage counts too (`how.usage` is implied).
Result<TreeUsage, IoError> measure_tree_usage(std::string_view path, TreeMeasure how);

// The measuring visitor. Its failure rule, the same for every fault: without
// `strict` nothing fails (what cannot be read counts 0); with it, the first
// fault ends the walk and is kept (failure()). Under both, what its owner
// removed or replaced meanwhile is left out without failing: an entry gone
// before it was read, a directory gone or no longer one when it was to be
// entered, and a directory that cannot be reopened as the one that was
// closed (WalkFault::DirectoryLost).
class TreeSize final : public TreeVisitor {
 public:
  explicit TreeSize(const TreeMeasure& how) : how_(how) {}

  WalkOptions options() const { return WalkOptions{.same_device_only = how_.same_device_only}; }

  void started(const struct stat& root) override;
  Visit entry(int dir, const char* name, unsigned char type) override;
  Visit not_entered(int dir, const char* name, int error) override;
  bool fault(WalkFault what, int error) override;

  std::uint64_t total() const { return total_; }
  std::uint64_t allocated() const { return allocated_; }
  std::uint64_t inodes() const { return inodes_; }
  // The first fault of a strict walk.
  const std::optional<IoError>& failure() const { return failure_; }

 private:
  Visit measured(int dir, const char* name);
  // Skip, or Stop once a strict walk has failed.
  Visit fail(int error);
  void count_usage(const struct stat& st);

  TreeMeasure how_;
  dev_t root_dev_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t allocated_ = 0;
  std::uint64_t inodes_ = 0;
  std::set<std::pair<dev_t, ino_t>> seen_;  // inodes with more than one link, counted
  std::optional<IoError> failure_;
};

}  // namespace qorin::core::fs
