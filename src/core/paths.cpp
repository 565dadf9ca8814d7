/*
 * Builds paths by joining strings under fixed roots. The cron file functions go through
 * cron_entry_file and the two restore functions through restore_staging_entry, so the layout of
 * each family is set in one place and callers differ by an extension or a tag.
 */
#include "core/paths.hpp"

#include <string>

namespace qorin::core::agent_paths {

namespace {

// Puts one "/" between the parts without looking at either, so a must not end in a slash and b
// must not start with one.
std::string join(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a).append("/").append(b);
  return out;
}

}  // namespace

std::filesystem::path AgentPaths::account_cron_dir(const AccountName& account) {
  return join(join(kHomeRoot, account.as_str()), kCronDirInHome);
}

std::filesystem::path AgentPaths::cron_entry_file(const AccountName& account,
                                                  const CronEntryId& id,
                                                  std::string_view extension) {
  std::string name(id.as_str());
  name.append(extension);
  // native() refers into a temporary path that lives until the end of this statement, long enough
  // for join to copy it.
  return join(account_cron_dir(account).native(), name);
}

std::filesystem::path AgentPaths::cron_cmd_path(const AccountName& account,
                                                const CronEntryId& id) {
  return cron_entry_file(account, id, ".cmd");
}

std::filesystem::path AgentPaths::cron_log_path(const AccountName& account,
                                                const CronEntryId& id) {
  return cron_entry_file(account, id, ".log");
}

std::filesystem::path AgentPaths::cron_exit_path(const AccountName& account,
                                                 const CronEntryId& id) {
  return cron_entry_file(account, id, ".exit");
}

std::filesystem::path AgentPaths::backup_scratch_dir(const BackupId& id) {
  return join(join(kScratchRoot, "backup"), id.as_str());
}

std::filesystem::path AgentPaths::account_site_log_dir(const AccountName& account) {
  return join(kSiteLogRoot, account.as_str());
}

std::filesystem::path AgentPaths::restore_staging_entry(const AccountName& account,
                                                        const BackupId& id,
                                                        std::string_view tag) {
  std::string name(account.as_str());
  // A tag brings its own trailing dot: "previous." yields account.previous.id, and the empty tag
  // yields account.id, so the two names under one root differ.
  name.append(".").append(tag).append(id.as_str());
  return join(kRestoreRoot, name);
}

std::filesystem::path AgentPaths::restore_staging_dir(const AccountName& account,
                                                      const BackupId& id) {
  return restore_staging_entry(account, id, "");
}

std::filesystem::path AgentPaths::restore_previous_dir(const AccountName& account,
                                                       const BackupId& id) {
  return restore_staging_entry(account, id, "previous.");
}

}  // namespace qorin::core::agent_paths
