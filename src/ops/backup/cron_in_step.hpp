// A restore keeps the account's cron in step with the home it puts in
// place: the crontab stays as it is, so the command files its entries name
// are carried from the home that goes to the home that comes (see
// cron::KeptCommands). They are written into the staged tree before the
// swap, so that what is on disk carries them whatever cuts the swap short;
// only when that fails are they written into the home after the swap, from
// memory. No step fails the restore: a crontab or a file that cannot be
// read or written is logged, and the restore goes on.
#pragma once

#include <filesystem>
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

// Before the swap: writes the kept files into the staged tree at `staging`
// (the account's own by then), as the account. True when every kept file
// is there; false (logged) when there was nothing kept or a write failed.
bool carry_cron_commands(const BackupHost& host, const std::optional<cron::KeptCommands>& kept,
                         const std::filesystem::path& staging);

// After the swap, when carry_cron_commands failed: writes the kept files
// into the new home and lets the cron lock go.
void put_cron_commands_back(const BackupHost& host, std::optional<cron::KeptCommands> kept);

}  // namespace qorin::ops::backup
