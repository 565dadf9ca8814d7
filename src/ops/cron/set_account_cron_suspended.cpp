/*
 * Suspends or resumes an account's cron by reading its crontab, setting one flag and installing
 * the table again. The lock comes before the read, so no other locked change is overwritten from
 * an older copy.
 */
#include "ops/cron/cron_lock.hpp"
#include "ops/cron/cron_operations.hpp"
#include "ops/cron/document_steps.hpp"

namespace qorin::ops::cron {

CronResult<void> set_account_cron_suspended(const CronHost& host,
                                            const distro::DistroAdapter& adapter,
                                            const core::validation::AccountName& name,
                                            bool suspended) {
  const CronAccount account(name);
  const auto guard = cron_lock(name);
  auto document = read_document(host, account);
  if (!document) return core::Err{document.error()};
  // render prefixes every entry line from this flag, so the entries need no edit.
  document->suspended = suspended;
  return install_document(host, adapter, account, *document);
}

}  // namespace qorin::ops::cron
