/*
 * Deletes an entry from the table and then its files, all under one hold of the account's lock.
 */
#include "ops/cron/cron_lock.hpp"
#include "ops/cron/cron_operations.hpp"
#include "ops/cron/document_steps.hpp"

namespace qorin::ops::cron {

CronResult<void> delete_cron_entry(const CronHost& host, const distro::DistroAdapter& adapter,
                                   const core::validation::AccountName& name,
                                   const core::validation::CronEntryId& id) {
  const CronAccount account(name);
  // Taken before the read and held until return, so no other holder of the lock can change the
  // table between the read and the install.
  const auto guard = cron_lock(name);
  auto document = read_document(host, account);
  if (!document) return core::Err{document.error()};

  const std::size_t before = document->entries.size();
  document->remove(id);
  // An unchanged count means that no entry had the id, so neither the table nor any file is
  // touched.
  if (document->entries.size() == before) return core::Err{CronError(CronError::Kind::NoSuchEntry)};

  QORIN_TRY_VOID(install_document(host, adapter, account, *document));
  return host.remove_entry_files(account, id);
}

}  // namespace qorin::ops::cron
