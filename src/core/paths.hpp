// The paths of the agent's own per-account and per-backup trees, formed from
// validated values so that every area names them the same way. Nothing here
// touches the file system. None of the inputs can hold "/" or be "." or
// "..", so every path lies directly under its root, one level per input.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/validation/backup.hpp"
#include "core/validation/cron.hpp"
#include "core/validation/name.hpp"

namespace qorin::core::agent_paths {

using validation::AccountName;
using validation::BackupId;
using validation::CronEntryId;

struct AgentPaths {
  static constexpr std::string_view kHomeRoot = "/home";
  static constexpr std::string_view kCronDirInHome = ".qorin/cron";
  static constexpr std::string_view kScratchRoot = "/var/lib/qorin-scratch";
  static constexpr std::string_view kSiteLogRoot = "/var/log/qorin/sites";
  static constexpr std::string_view kRestoreRoot = "/home/.qorin-restore";
  // Root's own short-lived files handed to programs by path (a crontab to
  // install, a candidate configuration to test): 0700, owned by root.
  static constexpr std::string_view kRunScratchDir = "/run/qorin/scratch";

  // /home/<account>/.qorin/cron
  static std::filesystem::path account_cron_dir(const AccountName& account);
  // account_cron_dir/<entry id><extension>
  static std::filesystem::path cron_entry_file(const AccountName& account, const CronEntryId& id,
                                               std::string_view extension);
  static std::filesystem::path cron_cmd_path(const AccountName& account, const CronEntryId& id);
  static std::filesystem::path cron_log_path(const AccountName& account, const CronEntryId& id);
  static std::filesystem::path cron_exit_path(const AccountName& account, const CronEntryId& id);
  // /var/lib/qorin-scratch/backup/<backup id>
  static std::filesystem::path backup_scratch_dir(const BackupId& id);
  // /var/log/qorin/sites/<account>
  static std::filesystem::path account_site_log_dir(const AccountName& account);
  // /home/.qorin-restore/<account>.<tag><backup id>: the account comes first
  // and holds no ".", so it is everything before the first ".".
  static std::filesystem::path restore_staging_entry(const AccountName& account,
                                                     const BackupId& id, std::string_view tag);
  // /home/.qorin-restore/<account>.<backup id>
  static std::filesystem::path restore_staging_dir(const AccountName& account, const BackupId& id);
  // /home/.qorin-restore/<account>.previous.<backup id>: the parked home.
  static std::filesystem::path restore_previous_dir(const AccountName& account,
                                                    const BackupId& id);
};

}  // namespace qorin::core::agent_paths
