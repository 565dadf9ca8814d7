// What `usage` reports about one account: the bytes its home holds and, when
// user quotas are enforced on /home, its hard block limit.
#pragma once

#include <cstdint>

#include "ops/accounts/quota_blocks.hpp"
#include "ops/accounts/quota_enforceability.hpp"

namespace qorin::ops::accounts {

class AccountQuota {
 public:
  enum class Kind : std::uint8_t {
    HardLimit = 0,       // quotas enabled, the quota tool gave a hard limit (0 is a value)
    NoHardLimit = 1,     // quotas enabled, but no report line for /home gave one
    NotEnforceable = 2,  // quotas not enabled (NotConfigured or MountOptionOnly)
  };

  static AccountQuota hard_limit(QuotaBlocks blocks) { return AccountQuota(Kind::HardLimit, blocks, {}); }
  static AccountQuota no_hard_limit() { return AccountQuota(Kind::NoHardLimit, {}, {}); }
  static AccountQuota not_enforceable(QuotaEnforceability why) {
    return AccountQuota(Kind::NotEnforceable, {}, why);
  }

  Kind kind() const { return kind_; }
  // The hard limit of HardLimit; 0 blocks otherwise.
  QuotaBlocks blocks() const { return blocks_; }
  // The class of NotEnforceable; NotConfigured otherwise.
  QuotaEnforceability enforceability() const { return enforceability_; }

  bool operator==(const AccountQuota&) const = default;

 private:
  AccountQuota(Kind kind, QuotaBlocks blocks, QuotaEnforceability why)
      : kind_(kind), blocks_(blocks), enforceability_(why) {}
  Kind kind_;
  QuotaBlocks blocks_;
  QuotaEnforceability enforceability_ = QuotaEnforceability::NotConfigured;
};

struct AccountUsage {
  // The apparent size of the home tree, links not followed; what cannot be
  // read counts 0 (a missing home measures 0).
  std::uint64_t used_bytes = 0;
  AccountQuota quota = AccountQuota::no_hard_limit();

  bool operator==(const AccountUsage&) const = default;
};

}  // namespace qorin::ops::accounts
