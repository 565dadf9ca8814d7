// The host operations on an account's cron entries.
//
// Every changing operation runs under the account's cron lock: it reads the
// crontab (none counts as empty), parses it, changes the document, renders
// it and installs the whole table. Entry files follow an order that keeps
// every managed entry with its command file whatever step a crash stops at:
// a creation writes the command file before the install, an update writes
// it after the install (a crash between leaves the old command under the new
// schedule), a deletion removes the files after the install.
//
// A rendered table over CrontabSpool::kOutputLimit bytes could not be read
// back, and would lock the panel out of the account's cron: it is refused as
// CrontabRefused with status -2, nothing is installed, and a creation
// removes its new command file.
//
// The reading operations take no lock: they see the table as it was last
// installed and the entry files as they are.
//
// Errors go back to the caller; nothing is logged here.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/validation/cron.hpp"
#include "core/validation/name.hpp"
#include "distro/distro.hpp"
#include "ops/cron/cron_host.hpp"
#include "ops/cron/model/cron_entry.hpp"
#include "ops/cron/model/cron_entry_output.hpp"
#include "ops/cron/model/cron_environment.hpp"
#include "ops/cron/model/cron_inspection.hpp"

namespace qorin::ops::cron {

// The most of an output file that get_cron_entry_output returns.
inline constexpr std::size_t kOutputTailLimit = 65536;

// Adds an entry (enabled; suspended when the account's cron is). In order:
// EntryExists when an entry with the same five schedule texts has a command
// file holding the same command (a missing file does not count); then
// AllowanceUsedUp when `max_entries` is given and the account already has
// that many entries (0 refuses every creation); then the new id, the
// command file, the install. After a failed install the new command file is
// removed (its failure ignored).
CronResult<core::validation::CronEntryId> create_cron_entry(
    const CronHost& host, const distro::DistroAdapter& adapter,
    const core::validation::AccountName& account, const core::validation::CronSchedule& schedule,
    const core::validation::CronCommand& command, std::optional<std::uint32_t> max_entries);

// New schedule and command for the entry; its enabled state and place stay.
// NoSuchEntry without an install. The command file is written after the
// install, and not at all when the install fails.
CronResult<void> update_cron_entry(const CronHost& host, const distro::DistroAdapter& adapter,
                                   const core::validation::AccountName& account,
                                   const core::validation::CronEntryId& id,
                                   const core::validation::CronSchedule& schedule,
                                   const core::validation::CronCommand& command);

// Drops every entry with the id, installs, then removes its files.
// NoSuchEntry without an install.
CronResult<void> delete_cron_entry(const CronHost& host, const distro::DistroAdapter& adapter,
                                   const core::validation::AccountName& account,
                                   const core::validation::CronEntryId& id);

// Sets the entry's enabled state and installs, also when it was already so.
// NoSuchEntry without an install.
CronResult<void> set_cron_entry_enabled(const CronHost& host, const distro::DistroAdapter& adapter,
                                        const core::validation::AccountName& account,
                                        const core::validation::CronEntryId& id, bool enabled);

// Replaces the managed environment with `variables`, in order, duplicates
// included ("MAILTO" and "SHELL" are always written). UnwritableVariable,
// before anything is read, when a variable has no line cron reads back as
// its value (cron_variable_line).
CronResult<void> set_cron_environment(const CronHost& host, const distro::DistroAdapter& adapter,
                                      const core::validation::AccountName& account,
                                      const std::vector<CronEnvironment>& variables);

// Suspends or resumes the account's cron: every entry line carries the
// suspended prefix exactly when `suspended`. An account without a crontab
// gets one holding only the managed section.
CronResult<void> set_account_cron_suspended(const CronHost& host,
                                            const distro::DistroAdapter& adapter,
                                            const core::validation::AccountName& account,
                                            bool suspended);

// The entries in crontab order with their commands (absent when the command
// file is missing; an unreadable one fails the listing); `suspended` is each
// line's own prefix.
CronResult<std::vector<CronEntry>> list_cron_entries(const CronHost& host,
                                                     const core::validation::AccountName& account);

CronResult<std::vector<CronEnvironment>> get_cron_environment(
    const CronHost& host, const core::validation::AccountName& account);

// The last kOutputTailLimit bytes of the entry's output and its last run.
// NoSuchEntry for an id the crontab does not hold.
CronResult<CronEntryOutput> get_cron_entry_output(const CronHost& host,
                                                  const core::validation::AccountName& account,
                                                  const core::validation::CronEntryId& id);

// The counts of the account's crontab, for its suspension state.
CronResult<CronInspection> inspect_account_cron(const CronHost& host,
                                                const core::validation::AccountName& account);

}  // namespace qorin::ops::cron
