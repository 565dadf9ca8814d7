// The one lock of the firewall area.
#pragma once

#include <mutex>

namespace qorin::ops::firewall {

// Serialises every change of the firewall: allowing, denying, banning and
// unbanning hold it from before they read anything until they return, nft
// runs included, so the read, the decision and the write of one change never
// interleave with another's. Taken by waiting (never by trying), only from
// blocking work, and never together with another lock. Listing rules and
// bans does not take it: the ruleset file is replaced by a rename, so a
// reader sees the old or the new file whole.
extern std::mutex FIREWALL_MUTATIONS;  // NOLINT: the process-wide name

}  // namespace qorin::ops::firewall
