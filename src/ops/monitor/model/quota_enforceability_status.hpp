#pragma once

#include "ops/accounts/quota_enforceability.hpp"

namespace qorin::ops::monitor {

// The host-wide quota class of the home file system.
struct QuotaEnforceabilityStatus {
  accounts::QuotaEnforceability enforceability = accounts::QuotaEnforceability::NotConfigured;

  bool operator==(const QuotaEnforceabilityStatus&) const = default;
};

}  // namespace qorin::ops::monitor
