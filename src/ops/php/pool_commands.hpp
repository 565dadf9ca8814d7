// The commands every change of a version's pool tree runs.
#pragma once

#include <string>
#include <string_view>

#include "distro/adapter/distro_adapter.hpp"
#include "ops/safe_write/config_host.hpp"

namespace qorin::ops::php {

// php-fpm's own configuration test: php_fpm_binary(v) "-t".
safe_write::Command validate_command(const distro::adapter::DistroAdapter& adapter,
                                     std::string_view version);

// The service manager's "reload" of php_fpm_service(v): what a request's
// change runs, so that a master that is down stays down and says so.
safe_write::Command reload_command(const distro::adapter::DistroAdapter& adapter,
                                   std::string_view version);

// reload_command for a change that adds or rewrites the pool listening on
// `socket_path`: with the master's pid file and that socket, so that the
// host waits until php-fpm accepts there (pool_socket_wait.hpp).
safe_write::Command serving_reload_command(const distro::adapter::DistroAdapter& adapter,
                                           std::string_view version,
                                           const std::string& socket_path);

// "reload-or-restart" of the same unit: what start-up runs, so that a
// master that failed to come up at boot (its socket directory had not been
// made yet) is started once the directory is there.
safe_write::Command startup_reload_command(const distro::adapter::DistroAdapter& adapter,
                                           std::string_view version);

}  // namespace qorin::ops::php
