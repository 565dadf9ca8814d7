/*
 * Checks how the mount table and quotaon's report together decide whether a user quota on /home
 * can be enforced. Both texts reach classify as plain strings, so the rows need no quota tool and
 * no real mount. A report that the user quota is on, and not merely accounting, gives Enabled
 * whatever the mounts say; failing that, a bare user quota option on a /home line gives
 * MountOptionOnly, and the rest is NotConfigured.
 */
#include <gtest/gtest.h>

#include <string>

#include "ops/accounts/quota_enforceability.hpp"

namespace {

using qorin::ops::accounts::classify;
using qorin::ops::accounts::QuotaEnforceability;

// No quota option on /home, so a row using this can reach Enabled only through its quotaon text.
const std::string kPlainMounts =
    "/dev/sda1 / ext4 rw,relatime 0 0\n"
    "/dev/sdb1 /home ext4 rw,relatime 0 0\n";
// With usrquota on /home, a report of "off" or "accounting" still ends at MountOptionOnly: it does
// not cancel the option.
const std::string kQuotaMounts =
    "/dev/sda1 / ext4 rw,relatime 0 0\n"
    "/dev/sdb1 /home ext4 rw,relatime,usrquota 0 0\n";

// Mount points must match exactly: /home2, /home/x, / and /home/ all fail to count for /home.
// Options match whole too, so usrjquota counts but usrjquota=aquota.user does not. A first /home
// line without the option does not end the search, as a later one can still supply it.
TEST(Classify, Table) {
  struct Case {
    const char* name;
    std::string mounts;
    // Empty when quotaon printed nothing, which leaves the decision to the mounts alone.
    std::string quotaon;
    QuotaEnforceability want;
  };
  const Case cases[] = {
      // What the quota tools of this distribution really print.
      {"user quota reported on", kPlainMounts,
       "group quota on /home (/dev/sdb1) is off\nuser quota on /home (/dev/sdb1) is on\n"
       "project quota on /home (/dev/sdb1) is off\n",
       QuotaEnforceability::Enabled},
      {"user quota on, enforced (XFS)", kPlainMounts,
       "user quota on /home (/dev/sdb1) is on (enforced)\n", QuotaEnforceability::Enabled},
      {"user quota only accounted (XFS)", kQuotaMounts,
       "user quota on /home (/dev/sdb1) is on (accounting)\n", QuotaEnforceability::MountOptionOnly},
      {"user quota reported off", kQuotaMounts,
       "group quota on /home (/dev/sdb1) is off\nuser quota on /home (/dev/sdb1) is off\n",
       QuotaEnforceability::MountOptionOnly},
      {"only the group quota on", kQuotaMounts,
       "group quota on /home (/dev/sdb1) is on\nuser quota on /home (/dev/sdb1) is off\n",
       QuotaEnforceability::MountOptionOnly},
      {"user quota on another mount point", kPlainMounts,
       "user quota on /home2 (/dev/sdc1) is on\nuser quota on /home/x (/dev/sdd1) is on\n",
       QuotaEnforceability::NotConfigured},
      {"user quota on the root file system", kPlainMounts, "user quota on / (/dev/sda1) is on\n",
       QuotaEnforceability::NotConfigured},
      {"CRLF and indentation", kPlainMounts, "  user quota on /home (/dev/sdb1) is on  \r\n",
       QuotaEnforceability::Enabled},
      // The older wordings still count.
      {"is enabled", kPlainMounts, "quota on /home is enabled\n", QuotaEnforceability::Enabled},
      {"are enabled anywhere in a line", "", "xx user quotas are enabled on /home",
       QuotaEnforceability::Enabled},
      {"mount option usrquota", kQuotaMounts, "", QuotaEnforceability::MountOptionOnly},
      {"mount option usrjquota", "/dev/sdb1 /home ext4 rw,usrjquota,jqfmt=vfsv1 0 0\n", "",
       QuotaEnforceability::MountOptionOnly},
      {"mount option uquota (XFS)", "/dev/sdb1 /home xfs rw,uquota 0 0\n", "",
       QuotaEnforceability::MountOptionOnly},
      {"option with a file name does not count",
       "/dev/sdb1 /home ext4 rw,usrjquota=aquota.user,jqfmt=vfsv1 0 0\n", "",
       QuotaEnforceability::NotConfigured},
      {"group quota option only", "/dev/sdb1 /home ext4 rw,grpquota 0 0\n", "",
       QuotaEnforceability::NotConfigured},
      {"trailing slash on the mount point", "/dev/sdb1 /home/ ext4 rw,usrquota 0 0\n", "",
       QuotaEnforceability::NotConfigured},
      {"later matching mount line", "/dev/sdc1 /home ext4 rw 0 0\n/dev/sdb1 /home ext4 usrquota 0 0\n",
       "", QuotaEnforceability::MountOptionOnly},
      {"mount line without options field", "/dev/sdb1 /home ext4\n", "",
       QuotaEnforceability::NotConfigured},
      {"nothing at all", "", "", QuotaEnforceability::NotConfigured},
      // quotaon on this machine's kernel prints nothing.
      {"no quota support", kPlainMounts, "", QuotaEnforceability::NotConfigured},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, since one expectation serves the whole table and a failed row
    // does not stop the later ones.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify(c.mounts, c.quotaon, "/home"), c.want);
  }
}

}  // namespace
