#include "ops/cron/cron_lock.hpp"
#include "ops/cron/cron_operations.hpp"
#include "ops/cron/document_steps.hpp"

namespace qorin::ops::cron {

namespace {

// EntryExists when an entry of the same schedule already runs this command.
CronResult<void> no_duplicate(const CronHost& host, const CronAccount& account,
                              const CrontabDocument& document,
                              const core::validation::CronSchedule& schedule,
                              const core::validation::CronCommand& command) {
  std::vector<core::validation::CronEntryId> same_schedule;
  for (const auto& entry : document.entries) {
    if (entry.schedule == schedule) same_schedule.push_back(entry.id);
  }
  if (same_schedule.empty()) return core::Unit{};
  auto texts = host.read_command_files(account, same_schedule);
  if (!texts) return core::Err{texts.error()};
  for (const auto& text : *texts) {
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
  auto document = read_document(host, account);
  if (!document) return core::Err{document.error()};

  QORIN_TRY_VOID(no_duplicate(host, account, *document, schedule, command));
  if (max_entries && document->entries.size() >= *max_entries) {
    return core::Err{CronError(CronError::Kind::AllowanceUsedUp)};
  }

  auto id = host.new_entry_id();
  if (!id) return core::Err{id.error()};
  QORIN_TRY_VOID(host.write_command_file(account, *id, command.as_str()));

  document->entries.push_back(CronEntry{*id, schedule, std::nullopt, true, document->suspended});
  if (auto installed = install_document(host, adapter, account, *document); !installed) {
    (void)host.remove_entry_files(account, *id);
    return core::Err{installed.error()};
  }
  return std::move(*id);
}

}  // namespace qorin::ops::cron
