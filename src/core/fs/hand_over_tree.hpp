// Handing a tree over to an account, through the one walker
// (tree_walker.hpp) by the visitor TreeHandOver.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/fs/tree_walker.hpp"
#include "core/process/io_error.hpp"
#include "core/result.hpp"

namespace qorin::core::fs {

// Gives the directory `path` and everything below it to `uid`:`gid`, as
// root, through the walker: every entry is changed by its name in the
// directory that holds it without following links (a link gets the new
// owner itself, never what it names), hard links and FIFOs included, and
// `path` itself last, so a tree that only root and its former owner could
// reach stays so until its last entry is handed over. Root's change of
// owner clears the set-id bits of a file; where an entry had them, its mode
// is put back whole afterwards. Nothing on another file system than the
// root's is entered. Fails with the first entry that cannot be changed (and
// stops there), when `path` is not a directory (a link there included), and
// when part of the tree could not be walked (see TreeHandOver): the top is
// then left as it was.
Result<void, IoError> hand_over_tree(std::string_view path, std::uint32_t uid, std::uint32_t gid);

// Sets the mode of the entry `name` in `dir` through a descriptor opened
// without following it (O_PATH) and /proc/self/fd; a link is refused with
// EOPNOTSUPP and keeps its mode. hand_over_tree falls back to it where
// fchmodat with AT_SYMLINK_NOFOLLOW answers ENOTSUP (glibc before 2.32, as
// on EL8). 0 on success, else -1 with errno set.
int chmod_through_proc(int dir, const char* name, mode_t mode);

// The handing-over visitor: each entry is handed over as it is listed, and
// a directory entered once it is. Its failure rule, the same for every
// fault: a tree handed over in part must not pass for handed over, so the
// first entry that cannot be read or changed, the first directory that
// cannot be read, and a directory that cannot be reopened as the one that
// was closed (WalkFault::DirectoryLost) each end the walk and are kept
// (failure()). Only a directory that is gone, or no longer one, when it is
// to be entered is passed over: it was handed over itself already.
class TreeHandOver final : public TreeVisitor {
 public:
  TreeHandOver(std::uint32_t uid, std::uint32_t gid) : uid_(uid), gid_(gid) {}

  WalkOptions options() const { return WalkOptions{.same_device_only = true}; }

  Visit entry(int dir, const char* name, unsigned char type) override;
  Visit not_entered(int dir, const char* name, int error) override;
  bool fault(WalkFault what, int error) override;

  // Gives one entry, described by `st`, to the new owner, by its name in
  // `dir` without following a link (an empty name stands for `dir`
  // itself); an entry that had set-id bits gets its whole mode back. False
  // once it failed (see failure()).
  bool hand_over(int dir, const char* name, const struct stat& st);

  const std::optional<IoError>& failure() const { return failure_; }

 private:
  void fail(int error);

  std::uint32_t uid_;
  std::uint32_t gid_;
  std::optional<IoError> failure_;
};

}  // namespace qorin::core::fs
