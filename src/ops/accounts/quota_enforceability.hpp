// Whether user quotas are enforced on the home file system. Shared by the
// accounts area (per-account usage) and the monitor (the whole host).
#pragma once

#include <cstdint>
#include <string_view>

namespace qorin::ops::accounts {

enum class QuotaEnforceability : std::uint8_t {
  NotConfigured = 0,    // no quota reported on, no user-quota mount option
  MountOptionOnly = 1,  // mounted with a user-quota option, but quotas are not on
  Enabled = 2,          // the quota tool reports user quotas on for the home root
};

// `quotaon_output` is the standard output of `quotaon -p <home_root>`.
// Enabled when a line says "is enabled" or "are enabled", or reports the user
// quota of exactly `home_root` as on ("user quota on /home (/dev/sdb1) is on");
// otherwise MountOptionOnly when a mount line for exactly `home_root` carries
// "usrquota", "usrjquota" or "uquota"; otherwise NotConfigured. Never fails.
QuotaEnforceability classify(std::string_view mounts, std::string_view quotaon_output,
                             std::string_view home_root);

}  // namespace qorin::ops::accounts
