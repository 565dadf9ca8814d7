// The walker of trees that accounts own: measuring a tree, removing it,
// disarming its set-id files and handing it over all go through walk_tree,
// and what each does with an entry is a TreeVisitor of its own, beside it
// in src/core/fs (tree_size, remove_tree, disarm_set_id_files,
// hand_over_tree).
//
// What the walker guarantees to every visitor, however the tree's owner
// changes it during the walk: each directory is entered by a descriptor
// opened relative to its parent with O_NOFOLLOW | O_DIRECTORY, so a link
// planted in place of a directory is never followed and nothing outside the
// tree is reached; the walk is iterative and keeps at most a fixed number of
// directory descriptors open (deeper branch points are closed and reopened
// by name, each checked to be the very directory that was closed), so a tree
// that nests without limit exhausts neither the stack nor the descriptors.
//
// What the walker does not decide is what a fault means: it reports each one
// to the visitor (WalkFault) and the visitor says whether the walk goes on.
// Each visitor's header states its rule for every fault.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>

#include "core/process/unique_fd.hpp"

namespace qorin::core::fs {

// What the walker tells a visitor it could not do.
enum class WalkFault {
  // The root's own metadata cannot be read: nothing was walked.
  RootUnreadable,
  // A directory's entries cannot be read (those read before stay read).
  DirectoryUnreadable,
  // An entered directory's metadata cannot be read (same_device_only): the
  // directory is not walked.
  DirectoryUnstatable,
  // A closed directory cannot be reopened, or what its name now leads to is
  // not the directory that was closed (its owner moved or replaced it): that
  // directory and everything still to visit below it are left out.
  DirectoryLost,
  // The account's deletion or login lock ended the work (AccountWorkScope):
  // the walk stops whatever the visitor answers (a walk that is not
  // cancellable never sees it).
  Cancelled,
};

// What a visitor wants done with an entry.
enum class Visit {
  Skip,   // nothing more
  Enter,  // a directory to walk later
  Stop,   // end the walk now (the visitor keeps its reason)
};

// One use of the walk. The walker calls it from the thread that runs
// walk_tree only, in this order: started once, then for each directory its
// entries, each subdirectory it could not open, and (post_order) left once
// everything below a directory has been visited.
class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // The root, opened and read by its metadata.
  virtual void started(const struct stat& root) {}
  // One entry of the directory `dir` as listed (never "." or ".."); `type`
  // is its d_type, which may be DT_UNKNOWN.
  virtual Visit entry(int dir, const char* name, unsigned char type) = 0;
  // A directory this visitor asked to enter could not be opened: `error` is
  // openat's errno (ENOENT: gone meanwhile; ENOTDIR or ELOOP: it is no
  // longer a directory, or a link now). Skip or Stop.
  virtual Visit not_entered(int dir, const char* name, int error) = 0;
  // Post-order walks only: the directory `name` in `parent` has had every
  // entry visited and its descriptor is closed.
  virtual void left(int parent, const char* name) {}
  // A fault of the walk itself (see WalkFault); `error` is the errno behind
  // it (ESTALE where a reopened directory is not the one that was closed).
  // True to go on.
  virtual bool fault(WalkFault what, int error) = 0;
};

// How the walk goes through the tree, whatever the visitor.
struct WalkOptions {
  // Directories on another file system than the root's are not entered (a
  // file system mounted after the listing included).
  bool same_device_only = false;
  // Every directory is left (TreeVisitor::left) after what is below it;
  // without it, a chain of directories with a single subdirectory each is
  // walked holding one descriptor, not one per level.
  bool post_order = false;
  // Directory descriptors the walk keeps open at most (at least 2). Tests
  // lower it to reach the reopening on a small tree.
  std::size_t open_directories = 64;
  // The walk ends once the calling thread's account work is cancelled.
  // Clean-up is not: a removal of the agent's own scratch runs on the very
  // thread whose work was ended, and stopping it there would leave what it
  // cleans up after (a deleted customer's dumps) behind.
  bool cancellable = true;
};

// The flags every directory of a walk is opened with: O_NOFOLLOW refuses a
// link planted in place of a directory, O_DIRECTORY refuses anything else (a
// FIFO is refused before it could block the open), and O_NONBLOCK is a
// second guard against blocking.
inline constexpr int kWalkDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// Walks the directory `root` (a descriptor opened with kWalkDirectoryFlags)
// with `visitor`, which is told about every entry below it. False when the
// walk ended early (a visitor's Stop, a fault it did not go on after, or a
// cancellation), true when it went through everything it could reach.
bool walk_tree(UniqueFd root, TreeVisitor& visitor, const WalkOptions& options = {});

}  // namespace qorin::core::fs
