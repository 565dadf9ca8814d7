// Host facts the agent reads itself: the password database, the size of a
// tree, the free space of a file system and the agent's own user id.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/process/io_error.hpp"
#include "core/result.hpp"

namespace qorin::core::utils {

// One record of the password database.
struct SystemAccount {
  std::string name;  // field 1
  std::string home;  // field 6, as written
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;

  bool operator==(const SystemAccount&) const = default;
};

// Parses the full text of the password database. Lines that cannot be read
// as a record are left out; never fails. Records come out in file order,
// duplicates included.
std::vector<SystemAccount> system_accounts(std::string_view text);

// Whether the primary group `gid` of the user `name` (uid `uid`) is the
// user's own, given the records of the password database and the text of
// the group database: the
// group database names exactly one group with that gid, named `name`, with
// no members listed, and no entry of the password database with another
// uid has it as its primary group (entries sharing the user's uid, its own
// file-transfer logins, may). A group shared with another user would make
// whatever acts on the group's holders act on that user's processes and
// files too.
bool primary_group_is_own(const std::vector<SystemAccount>& users, std::string_view group, std::string_view name,
                          std::uint32_t uid, std::uint32_t gid);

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

// Removes `path` with everything below it, as root, through the same walk:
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

// Takes the set-user-id and set-group-id bits off every regular file below
// the directory `path` that `uid` or `gid` owns, as root, through the same
// walk (links never followed, nothing on another file system than the
// root's entered), and gives how many files it changed. Such a file lets
// anyone who can run it act with the owner's ids, whatever is done to the
// owner's own processes. The sticky and permission bits stay. A missing or
// unreadable root, or a directory that cannot be read, changes nothing
// there; never fails.
std::uint64_t disarm_set_id_files(std::string_view path, std::uint32_t uid, std::uint32_t gid);

// Gives the directory `path` and everything below it to `uid`:`gid`, as
// root, through the same walk: every entry is changed by its name in the
// directory that holds it without following links (a link gets the new
// owner itself, never what it names), hard links and FIFOs included, and
// `path` itself last, so a tree that only root and its former owner could
// reach stays so until its last entry is handed over. Root's change of
// owner clears the set-id bits of a file; where an entry had them, its mode
// is put back whole afterwards. Nothing on another file system than the
// root's is entered. Fails with the first entry that cannot be changed (and
// stops there), or when `path` is not a directory (a link there included).
Result<void, IoError> hand_over_tree(std::string_view path, std::uint32_t uid, std::uint32_t gid);

// Sets the mode of the entry `name` in `dir` through a descriptor opened
// without following it (O_PATH) and /proc/self/fd; a link is refused with
// EOPNOTSUPP and keeps its mode. hand_over_tree falls back to it where
// fchmodat with AT_SYMLINK_NOFOLLOW answers ENOTSUP (glibc before 2.32, as
// on EL8). 0 on success, else -1 with errno set.
int chmod_through_proc(int dir, const char* name, mode_t mode);

// The bytes available to unprivileged users on the file system holding
// `path`.
Result<std::uint64_t, IoError> available_bytes(std::string_view path);

// available blocks times the fragment size (the block size when the fragment
// size is 0), or "filesystem size overflows u64".
Result<std::uint64_t, IoError> available_from_counts(std::uint64_t available_blocks,
                                                     std::uint64_t fragment_size,
                                                     std::uint64_t block_size);

// The agent's own user id: the owner of /proc/self.
Result<std::uint32_t, IoError> current_uid();

}  // namespace qorin::core::utils
