// The checks of the Backup service's requests, in their order; the first
// failure is the reply. Only local destinations exist in this build: a valid
// remote one is refused as unsupported.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/v1/backup.pb.h"
#include "agent/v1/common.pb.h"
#include "core/result.hpp"
#include "core/validation/backup.hpp"
#include "core/validation/name.hpp"
#include "distro/distro.hpp"

namespace qorin::agent::services::backup {

inline constexpr std::string_view kRemoteDestinationRefused =
    "this agent stores backups only on a local destination; the remote destination arm is not "
    "reachable in this build";

template <class T>
using Checked = core::Result<T, v1::AgentError>;

// The destination of a request (absent when the request has none): the
// default local root, or the refusal.
Checked<core::validation::LocalBackupRoot> validated_destination(const v1::BackupDestination* destination);

// The refusal a valid destination gets where only a remote one would do.
v1::AgentError remote_destination_refused();

// A creation or a deletion: account, backup id, destination.
struct ValidatedCreation {
  core::validation::AccountName account;
  core::validation::BackupId backup_id;
  core::validation::LocalBackupRoot root;
};
Checked<ValidatedCreation> validated_creation(const std::string& account, const std::string& backup_id,
                                              const v1::BackupDestination* destination);

struct ValidatedRestore {
  core::validation::LocalBackupRoot root;
  core::validation::BackupId backup_id;
  std::string expected_sha256;
  std::vector<core::validation::DatabaseName> allowed;
};

struct ValidatedRestoration {
  core::validation::AccountName account;
  ValidatedRestore restore;
  std::uint32_t web_group_id = 0;
};

// Account, destination, backup id, expected checksum, allowed databases,
// then the web server's group.
Checked<ValidatedRestoration> validated_restoration(const v1::RestoreBackupRequest& request,
                                                    const distro::DistroAdapter& adapter);

}  // namespace qorin::agent::services::backup
