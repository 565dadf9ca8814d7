// The start-up check of every installed version's pool tree: a pool write
// killed between its rename and its validation leaves a file php-fpm has
// never seen, and a reboot empties /run, so the socket directory and a
// master that could not bind at boot are settled here too.
#pragma once

#include <string_view>
#include <vector>

#include "distro/adapter/distro_adapter.hpp"
#include "ops/php/model/pool_tree_outcome.hpp"
#include "ops/php/php_host.hpp"

namespace qorin::ops::php {

// With at least one version installed, first prepare_socket_directory (a
// failure there becomes every version's ReloadFailed, and nothing is run:
// a master reloaded without its socket directory could not bind). Then
// reload_one for each installed version, newest first. Never fails as a
// whole; an empty list means no version is installed.
std::vector<PoolTreeOutcome> reload_pool_trees(const distro::adapter::DistroAdapter& adapter,
                                               PhpHost& host);

// php-fpm -t, then "systemctl reload-or-restart" of the version's unit (a
// master that is not running, because it could not bind at boot, is
// started). Reloaded on success; Rejected with the validator's standard
// error (nothing reloaded); ReloadFailed with the display text of any other
// failure.
PoolTreeOutcome reload_one(const distro::adapter::DistroAdapter& adapter, PhpHost& host,
                           std::string_view version);

}  // namespace qorin::ops::php
