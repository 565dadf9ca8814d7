// Extracts an archive's home tree into a fresh staging directory, for the
// account.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/validation/name.hpp"
#include "ops/backup/backup_host.hpp"

namespace qorin::ops::backup {

// Removes `staging` (whatever was there), makes sure its parent is a
// directory of mode exactly 0711 (creating it and its missing ancestors
// with 0711, or setting the mode), creates `staging` itself with mode 0700
// owned by `uid`:`gid` (an existing entry fails), all as root: any failure
// is StagingUnusable. Then gives what host.extract gives for the home: tar,
// running as the agent's worker (which the account cannot stop), strips the
// leading "home" so the home's entries land directly in `staging`, and the
// tree is then handed over to the account, `staging` itself ending owned
// by the account with mode 0700 again. What was made stays on failure.
BackupResult<void> extract_home_as_account(const BackupHost& host,
                                           const std::filesystem::path& archive,
                                           const std::filesystem::path& staging,
                                           const core::validation::AccountName& account,
                                           std::uint32_t uid, std::uint32_t gid);

}  // namespace qorin::ops::backup
