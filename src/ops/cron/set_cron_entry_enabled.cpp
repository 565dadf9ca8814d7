/*
 * Switches the entries carrying one id on or off by a read, change and install of the account's
 * whole cron document.
 */
#include "ops/cron/cron_lock.hpp"
#include "ops/cron/cron_operations.hpp"
#include "ops/cron/document_steps.hpp"

namespace qorin::ops::cron {

CronResult<void> set_cron_entry_enabled(const CronHost& host, const distro::DistroAdapter& adapter,
                                        const core::validation::AccountName& name,
                                        const core::validation::CronEntryId& id, bool enabled) {
  const CronAccount account(name);
  // Taken before the read and held until the install returns, so that no other holder's change
  // falls between them and is overwritten.
  const auto guard = cron_lock(name);
  auto document = read_document(host, account);
  if (!document) return core::Err{document.error()};

  bool found = false;
  for (auto& entry : document->entries) {
    if (entry.id != id) continue;
    entry.enabled = enabled;
    found = true;
  }
  if (!found) return core::Err{CronError(CronError::Kind::NoSuchEntry)};
  return install_document(host, adapter, account, *document);
}

}  // namespace qorin::ops::cron
