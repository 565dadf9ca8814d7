// Checking and reloading the web server without writing anything.
#pragma once

#include "ops/safe_write/config_host.hpp"
#include "ops/sites/sites_op_error.hpp"

namespace qorin::ops::sites {

class SiteMaintenanceHost {
 public:
  virtual ~SiteMaintenanceHost() = default;
  // The validate command, then (when it passed) the reload command. A
  // program that cannot start is Write with the spawn text; a failing
  // validator is Validation with its standard error, untrimmed (the reload
  // does not run); a failing reload is Reload with its standard error.
  virtual SitesResult<void> validate_and_reload(const safe_write::Command& validate,
                                                const safe_write::Command& reload) = 0;
};

}  // namespace qorin::ops::sites
