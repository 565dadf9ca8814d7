// Removing one account's pool of one version.
#pragma once

#include "core/validation/name.hpp"
#include "core/validation/web.hpp"
#include "distro/adapter/distro_adapter.hpp"
#include "ops/php/php_host.hpp"

namespace qorin::ops::php {

// ensure_supported, then the transactional removal of the pool file with
// php-fpm -t and "systemctl reload" (a refusal puts the file back and is
// Validation or Reload). A missing file succeeds and runs nothing; so does
// a file this agent did not write (the distribution's www.conf for an
// account named www), which is left untouched: it is no pool of the
// account. Takes no account lock, and does not ask whether the version is
// installed.
PhpResult<void> remove_pool(const distro::adapter::DistroAdapter& adapter, PhpHost& host,
                            const core::validation::AccountName& account,
                            const core::validation::PhpVersion& version);

}  // namespace qorin::ops::php
