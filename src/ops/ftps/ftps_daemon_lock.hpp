// The one lock of the operations that change what the FTPS daemon runs:
// enable (from its first read of the live file to the end of its rollback),
// disable and the TLS reload. Without it a disable answered while an enable
// waits for its daemon's greeting would be undone when that enable's
// rollback restarts the unit, and a reload could restart a daemon an enable
// is about to roll back.
#pragma once

#include <mutex>

namespace qorin::ops::ftps {

// Taken by waiting (never by trying); held by blocking work only, and never
// together with the account lock.
std::mutex& ftps_daemon_lock();

}  // namespace qorin::ops::ftps
