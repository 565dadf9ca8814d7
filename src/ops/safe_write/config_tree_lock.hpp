// The one lock that serialises every configuration change of the process.
#pragma once

#include <mutex>

namespace qorin::ops::safe_write {

// Held by write_config, write_config_set and remove_config from before the
// first read of a target until after the commit or the rollback, including
// while the validate and reload commands run. Taken with a blocking wait and
// no time limit, only from blocking work; an account's operation lock, when
// held, is always taken before it.
extern std::mutex CONFIG_WRITES;  // NOLINT: the process-wide name

}  // namespace qorin::ops::safe_write
