// Checking and reloading the web server without writing anything.
#pragma once

#include "ops/safe_write/config_host.hpp"
#include "ops/sites/log_sink.hpp"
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
  // Follows one log (see follow_log.hpp) until the sink or the idle limit
  // ends it, or the log cannot be read.
  virtual SitesResult<TailEnd> tail_log(const LogTailRequest& request, LogSink& sink) = 0;
};

}  // namespace qorin::ops::sites
