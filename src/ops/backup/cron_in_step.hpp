// A restore keeps the account's cron in step with the home it puts in
// place: the crontab stays as it is, so the command files its entries name
// are carried from the home that goes to the home that comes (see
// cron::KeptCommands). Neither step fails the restore: a crontab or a file
// that cannot be read or written is logged, and the restore goes on.
#pragma once

#include <optional>

#include "core/validation/name.hpp"
#include "ops/backup/backup_host.hpp"
#include "ops/cron/kept_commands.hpp"

namespace qorin::ops::backup {

// Before the swap, under the account's operation lock: the command files,
// with the account's cron lock held until they are put back. Nothing for a
// host without cron or when they cannot be read.
std::optional<cron::KeptCommands> keep_cron_commands(const BackupHost& host,
                                                     const core::validation::AccountName& account);

// After the swap: writes the kept files into the new home and lets the
// cron lock go.
void put_cron_commands_back(const BackupHost& host, std::optional<cron::KeptCommands> kept);

}  // namespace qorin::ops::backup
