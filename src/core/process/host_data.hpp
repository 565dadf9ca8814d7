// Host facts the agent reads itself: the password and group databases, the
// free space of a file system and the agent's own user id. Walks of trees
// (their size, removal, disarming, hand-over) live in src/core/fs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/process/io_error.hpp"
#include "core/result.hpp"

namespace qorin::core::process {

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

}  // namespace qorin::core::process
