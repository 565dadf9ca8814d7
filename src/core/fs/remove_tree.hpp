// Removal of a tree an account may still be changing, through the one walker
// (tree_walker.hpp) by the visitor TreeRemoval.
#pragma once

#include <optional>
#include <string_view>

#include "core/fs/tree_walker.hpp"
#include "core/process/io_error.hpp"
#include "core/result.hpp"

namespace qorin::core::fs {

// Removes `path` with everything below it, as root, through the walker:
// each directory is entered by a descriptor opened relative to its parent
// without following links, and every entry is removed relative to the
// directory that holds it. A link found where a directory was (its owner
// swapped them meanwhile) is removed itself, never followed, so nothing
// outside the tree is ever removed however the tree's owner changes it
// during the removal. A `path` that is not a directory (a link included) is
// removed itself; a missing one is success. Fails with the first error, but
// goes on removing what it can; an entry that its owner added meanwhile may
// make the removal of its directory fail.
Result<void, IoError> remove_tree(std::string_view path);

// The removing visitor: anything but a directory goes as soon as it is
// listed, a directory once everything below it has gone (a post-order walk).
// Its failure rule, the same for every fault: it never stops the walk, and
// the first error is kept (error()). An entry that is gone already counts as
// removed. A directory that cannot be read is left with what it holds (its
// own removal then fails, and that is the error kept); a directory that
// cannot be reopened as the one that was closed (WalkFault::DirectoryLost)
// keeps what was still to remove below it, and is kept as ENOTEMPTY.
// A removal is clean-up: it is not cancellable (WalkOptions::cancellable),
// and runs to its end on a thread whose account work was ended.
class TreeRemoval final : public TreeVisitor {
 public:
  WalkOptions options() const { return WalkOptions{.post_order = true, .cancellable = false}; }

  Visit entry(int dir, const char* name, unsigned char type) override;
  Visit not_entered(int dir, const char* name, int error) override;
  void left(int parent, const char* name) override;
  bool fault(WalkFault what, int error) override;

  const std::optional<IoError>& error() const { return error_; }

 private:
  bool remove_entry(int dir, const char* name);
  void remove_directory(int dir, const char* name);
  void failed(int error);

  std::optional<IoError> error_;
};

}  // namespace qorin::core::fs
