// An account's cron command files carried across a swap of its home.
//
// The crontab lives in the spool, the command files in the home: a change
// that puts another home in place (a restore) would otherwise run each entry
// with the command file the new home brought, an older command or none at
// all, while the crontab stays as it is. The files the crontab's entries
// name are read before the swap and written again into the new home after
// it, so every entry runs what ListCronEntries last answered.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/validation/cron.hpp"
#include "core/validation/name.hpp"
#include "ops/cron/cron_account.hpp"
#include "ops/cron/cron_host.hpp"
#include "ops/cron/cron_lock.hpp"

namespace qorin::ops::cron {

struct KeptCommands {
  // Held from the reading to the writing back: no cron change of the
  // account lands in the home that is about to go.
  CronLockGuard guard;
  CronAccount account;
  // Each entry of the crontab with its command file's command; an entry
  // whose file was missing is left out (it stays without one).
  std::vector<std::pair<core::validation::CronEntryId, std::string>> commands;
};

// Takes the account's cron lock (the per-account operation lock must be
// held already, or not at all), then reads the crontab and the command file
// of each entry it lists. Fails as the reads fail.
CronResult<KeptCommands> keep_commands(const CronHost& host, const core::validation::AccountName& name);

// Writes each kept command file again, as the account, into its home as it
// is now; the first failure stops and is returned.
CronResult<void> put_commands_back(const CronHost& host, const KeptCommands& kept);

// Writes every kept command file, as the account, into the tree at `tree`
// that is about to become the account's home (a restore's staged tree).
CronResult<void> put_commands_into(const CronHost& host, const KeptCommands& kept, const std::string& tree);

}  // namespace qorin::ops::cron
