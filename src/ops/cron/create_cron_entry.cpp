/*
 * Adds one entry to an account's crontab. Under the account's cron lock it reads the table, turns
 * down a duplicate or a used-up allowance, writes the command file and installs the changed table
 * last. The lock is held until the return, so no other holder can change the table between the
 * checks and the install. The file comes before the table so that an installed entry already has
 * its command, and a failed install takes the file away again.
 */
#include "ops/cron/cron_lock.hpp"
#include "ops/cron/cron_operations.hpp"
#include "ops/cron/document_steps.hpp"

namespace qorin::ops::cron {

namespace {

// EntryExists when an entry of the same schedule already runs this command.
// `files` holds the command files read beforehand, when the host could.
CronResult<void> no_duplicate(const CronHost& host, const CronAccount& account,
                              const CrontabDocument& document,
                              const core::validation::CronSchedule& schedule,
                              const core::validation::CronCommand& command,
                              const CronResult<std::optional<CronHost::CommandFiles>>& files) {
  std::vector<core::validation::CronEntryId> same_schedule;
  for (const auto& entry : document.entries) {
    if (entry.schedule == schedule) same_schedule.push_back(entry.id);
  }
  if (same_schedule.empty()) return core::Unit{};
  // A failed read of the files matters only from here on: with no entry on the same schedule there
  // can be no duplicate, whatever the files hold.
  if (!files) return core::Err{files.error()};
  std::vector<std::optional<std::string>> texts;
  if (files->has_value()) {
    for (const auto& id : same_schedule) {
      const auto found = (*files)->find(std::string(id.as_str()));
      // An id missing from the map has no command file and so cannot match. An id present without
      // text could not be read, so a duplicate cannot be ruled out and the creation is refused.
      if (found == (*files)->end()) continue;
      if (!found->second) return core::Err{CronError(CronError::Kind::FilesUnreadable)};
      texts.push_back(found->second);
    }
  } else {
    auto read = host.read_command_files(account, same_schedule);
    if (!read) return core::Err{read.error()};
    texts = std::move(*read);
  }
  for (const auto& text : texts) {
    if (text && CronEntry::command_from_file(*text) == command.as_str()) {
      return core::Err{CronError(CronError::Kind::EntryExists)};
    }
  }
  return core::Unit{};
}

}  // namespace

CronResult<core::validation::CronEntryId> create_cron_entry(
    const CronHost& host, const distro::DistroAdapter& adapter,
    const core::validation::AccountName& name, const core::validation::CronSchedule& schedule,
    const core::validation::CronCommand& command, std::optional<std::uint32_t> max_entries) {
  const CronAccount account(name);
  const auto guard = cron_lock(name);
  // The command files are read while the crontab program lists the table:
  // the duplicate check then adds next to nothing to the program's run.
  CronResult<std::optional<CronHost::CommandFiles>> files = std::optional<CronHost::CommandFiles>();
  auto document =
      read_document(host, account, [&] { files = host.read_all_command_files(account); });
  if (!document) return core::Err{document.error()};

  QORIN_TRY_VOID(no_duplicate(host, account, *document, schedule, command, files));
  // Tested before the new entry is added: with a limit of 5, a table of 4 passes and one of 5 is
  // refused. A duplicate in a full table is reported as EntryExists, since that check ran first.
  if (max_entries && document->entries.size() >= *max_entries) {
    return core::Err{CronError(CronError::Kind::AllowanceUsedUp)};
  }

  auto id = host.new_entry_id();
  if (!id) return core::Err{id.error()};
  QORIN_TRY_VOID(host.write_command_file(account, *id, command.as_str()));

  // The new entry takes over the document's suspended state.
  document->entries.push_back(CronEntry{*id, schedule, std::nullopt, true, document->suspended});
  if (auto installed = install_document(host, adapter, account, *document); !installed) {
    (void)host.remove_entry_files(account, *id);
    return core::Err{installed.error()};
  }
  return std::move(*id);
}

}  // namespace qorin::ops::cron
