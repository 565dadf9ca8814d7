// Removing every pool of an account, for the account's deletion.
#pragma once

#include "core/validation/name.hpp"
#include "distro/adapter/distro_adapter.hpp"
#include "ops/php/php_host.hpp"

namespace qorin::ops::php {

// remove_pool for each supported version in ascending order; the first
// failure is returned and the later versions are not visited. Takes no lock
// of its own: the deletion holds the account's.
PhpResult<void> remove_account_pools(const distro::adapter::DistroAdapter& adapter, PhpHost& host,
                                     const core::validation::AccountName& account);

}  // namespace qorin::ops::php
