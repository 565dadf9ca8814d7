/*
 * Pins the exact text of the paths built for accounts, cron entries and backups. Parsed names and
 * ids go in, and the resulting paths are compared with literal strings. Restore entries must also
 * yield their account name again, and forming a path must leave the file system alone.
 */
#include "core/paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qorin::core::agent_paths {
namespace {

using validation::AccountName;
using validation::BackupId;
using validation::CronEntryId;

TEST(AgentPaths, FormsEveryPathByTable) {
  const auto shop = AccountName::parse("shop").value();
  const auto shop_eu = AccountName::parse("shop_eu").value();
  const auto entry = CronEntryId::parse("0f8fad5b-d9cb-469f-a165-70867728950e").value();
  const std::string b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const auto backup = BackupId::parse(b).value();
  const std::string cron = "/home/shop/.qorin/cron/0f8fad5b-d9cb-469f-a165-70867728950e";

  // The restore rows share one shape: account, dot, optional marker, backup id. The marker brings
  // its own trailing dot, so "x." gives "shop_eu.x." before the id.
  const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
      {AgentPaths::account_cron_dir(shop), "/home/shop/.qorin/cron"},
      {AgentPaths::cron_cmd_path(shop, entry), cron + ".cmd"},
      {AgentPaths::cron_log_path(shop, entry), cron + ".log"},
      {AgentPaths::cron_exit_path(shop, entry), cron + ".exit"},
      {AgentPaths::cron_entry_file(shop, entry, ".tmp"), cron + ".tmp"},
      {AgentPaths::backup_scratch_dir(backup), "/var/lib/qorin-scratch/backup/" + b},
      {AgentPaths::account_site_log_dir(shop), "/var/log/qorin/sites/shop"},
      {AgentPaths::restore_staging_dir(shop_eu, backup), "/home/.qorin-restore/shop_eu." + b},
      {AgentPaths::restore_previous_dir(shop_eu, backup),
       "/home/.qorin-restore/shop_eu.previous." + b},
      {AgentPaths::restore_staging_entry(shop_eu, backup, "x."), "/home/.qorin-restore/shop_eu.x." + b},
  };
  // Comparing native() checks the characters themselves; path equality works by element and would
  // let a doubled slash through.
  for (const auto& [path, expected] : cases) EXPECT_EQ(path.native(), expected);
}

TEST(AgentPaths, StagingEntryNamesGiveTheAccountBack) {
  const auto shop_eu = AccountName::parse("shop_eu").value();
  const auto backup = BackupId::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7").value();
  for (const auto& p : {AgentPaths::restore_staging_dir(shop_eu, backup),
                        AgentPaths::restore_previous_dir(shop_eu, backup)}) {
    // The name is copied because filename() returns a temporary path.
    const auto name = p.filename().native();
    // The account ends at the first dot, so "shop_eu.previous.<id>" and "shop_eu.<id>" both give
    // "shop_eu". This holds only while the account name has no dot of its own.
    EXPECT_EQ(name.substr(0, name.find('.')), "shop_eu");
    EXPECT_EQ(p.parent_path(), "/home/.qorin-restore");
  }
}

TEST(AgentPaths, TouchesNothingAndIsStable) {
  const auto acc = AccountName::parse("nosuchaccount").value();
  EXPECT_EQ(AgentPaths::account_site_log_dir(acc), AgentPaths::account_site_log_dir(acc));
  // Checked after the paths were formed: a builder that created directories would leave this one
  // behind.
  EXPECT_FALSE(std::filesystem::exists(AgentPaths::account_cron_dir(acc)));
}

}  // namespace
}  // namespace qorin::core::agent_paths
