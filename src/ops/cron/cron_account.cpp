#include "ops/cron/cron_account.hpp"

namespace qorin::ops::cron {

core::Result<core::privs::AccountIds, CronError> CronAccount::ids() const {
  if (!ids_) ids_.emplace(core::privs::AccountIds::resolve_hosting(name_));
  if (!*ids_) return core::Err{CronError::privileged(ids_->error())};
  return ids_->value();
}

}  // namespace qorin::ops::cron
