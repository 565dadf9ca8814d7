/*
 * Gives an existing cron entry a new schedule and command, which are kept apart: the schedule in
 * the account's document, the command in a file written through the host under the entry's id.
 */
#include "ops/cron/cron_lock.hpp"
#include "ops/cron/cron_operations.hpp"
#include "ops/cron/document_steps.hpp"

namespace qorin::ops::cron {

CronResult<void> update_cron_entry(const CronHost& host, const distro::DistroAdapter& adapter,
                                   const core::validation::AccountName& name,
                                   const core::validation::CronEntryId& id,
                                   const core::validation::CronSchedule& schedule,
                                   const core::validation::CronCommand& command) {
  const CronAccount account(name);
  const auto guard = cron_lock(name);
  auto document = read_document(host, account);
  if (!document) return core::Err{document.error()};

  bool found = false;
  for (auto& entry : document->entries) {
    if (entry.id != id) continue;
    entry.schedule = schedule;
    found = true;
  }
  if (!found) return core::Err{CronError(CronError::Kind::NoSuchEntry)};

  // The document goes first: when its install fails, the function returns here and the command
  // file still holds the old command.
  QORIN_TRY_VOID(install_document(host, adapter, account, *document));
  return host.write_command_file(account, id, command.as_str());
}

}  // namespace qorin::ops::cron
