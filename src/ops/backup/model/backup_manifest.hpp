// The content of "manifest.json", which travels inside every archive: whose
// backup it is, when it was made, how large the home was and which dumps it
// carries. Members are in the order they are written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ops/backup/model/manifest_database.hpp"

namespace qorin::ops::backup {

// The only format version this agent writes and reads.
inline constexpr std::uint32_t kFormatVersion = 1;
// The agent's version, written into every manifest.
inline constexpr std::string_view kAgentVersion = "1.0.0-beta.1";

struct BackupManifest {
  std::uint32_t version = kFormatVersion;
  std::string account;
  std::string backup_id;
  // Seconds since the epoch, by the backup host's clock.
  std::int64_t created_at_unix = 0;
  // The measured size of the account's home.
  std::uint64_t home_bytes = 0;
  // In dump order; empty when the account has no database.
  std::vector<ManifestDatabase> databases;
  std::string agent_version = std::string(kAgentVersion);
  // The account's user id when the backup was made. Archives
  // of earlier agents have none: nothing then tells whether the account of
  // that name is the one that made it. A restore into a later account of
  // the same name is allowed; this lets the panel see that it is one.
  std::optional<std::uint32_t> account_uid;
  // What the home costs on disk, as a quota charges it: its allocated
  // blocks in bytes and its inodes, each inode once (see
  // core::fs::TreeUsage). A restore is refused before staging when they
  // do not fit the account's free quota. Absent from older manifests, whose
  // restores compare `home_bytes` instead.
  std::optional<std::uint64_t> home_allocated_bytes;
  std::optional<std::uint64_t> home_inodes;

  bool operator==(const BackupManifest&) const = default;
};

}  // namespace qorin::ops::backup
