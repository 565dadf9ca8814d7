/*
 * Derives an account's home path and resolves its ids on demand.
 */
#include "ops/cron/cron_account.hpp"

#include "core/paths.hpp"

namespace qorin::ops::cron {

std::string CronAccount::home() const {
  std::string home(core::agent_paths::AgentPaths::kHomeRoot);
  return home.append("/").append(name_.as_str());
}

core::Result<core::privs::AccountIds, CronError> CronAccount::ids() const {
  // The outer optional says whether the lookup has run, the inner result how it went, so a refusal
  // is not looked up again.
  if (!ids_) ids_.emplace(core::privs::AccountIds::resolve_hosting(name_));
  if (!*ids_) return core::Err{CronError::privileged(ids_->error())};
  return ids_->value();
}

}  // namespace qorin::ops::cron
