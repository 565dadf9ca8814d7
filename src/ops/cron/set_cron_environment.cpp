/*
 * Replaces the whole list of environment variables in an account's cron document and leaves its
 * entries as read.
 */
#include "ops/cron/cron_lock.hpp"
#include "ops/cron/cron_operations.hpp"
#include "ops/cron/document_steps.hpp"

namespace qorin::ops::cron {

CronResult<void> set_cron_environment(const CronHost& host, const distro::DistroAdapter& adapter,
                                      const core::validation::AccountName& name,
                                      const std::vector<CronEnvironment>& variables) {
  // All variables are checked before the lock and the read, so one unwritable variable refuses the
  // request with nothing changed.
  for (const auto& variable : variables) {
    if (!core::validation::cron_variable_line(variable.name, variable.value)) {
      return core::Err{CronError(CronError::Kind::UnwritableVariable)};
    }
  }
  const CronAccount account(name);
  const auto guard = cron_lock(name);
  auto document = read_document(host, account);
  if (!document) return core::Err{document.error()};
  // Not a merge: an empty list removes all variables.
  document->environment = variables;
  return install_document(host, adapter, account, *document);
}

}  // namespace qorin::ops::cron
