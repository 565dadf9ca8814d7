/*
 * Calls remove_pool for each supported version, whether or not it is installed, and stops at the
 * first error.
 */
#include "ops/php/remove_account_pools.hpp"

#include "ops/php/remove_pool.hpp"
#include "ops/php/supported_versions.hpp"

namespace qorin::ops::php {

PhpResult<void> remove_account_pools(const distro::adapter::DistroAdapter& adapter, PhpHost& host,
                                     const core::validation::AccountName& account) {
  for (std::string_view text : kSupportedVersions) {
    auto version = core::validation::PhpVersion::parse(text);
    if (!version) {
      return core::Err{PhpOpError::Write{"the supported version list holds an invalid version: " +
                                         version.error().message()}};
    }
    // Pools removed before a failure stay removed; a later call passes over them, since a missing
    // file succeeds.
    QORIN_TRY_VOID(remove_pool(adapter, host, account, *version));
  }
  return core::Unit{};
}

}  // namespace qorin::ops::php
