/*
 * Builds the validate and reload commands for one PHP version from the adapter's program, service
 * and pid file names. Nothing runs here: the caller passes the returned commands to the host, and
 * must use the same version for both so that the tree tested is the one reloaded.
 */
#include "ops/php/pool_commands.hpp"

#include <string>

namespace qorin::ops::php {

safe_write::Command validate_command(const distro::adapter::DistroAdapter& adapter,
                                     std::string_view version) {
  return {adapter.php_fpm_binary(version), {"-t"}};
}

safe_write::Command reload_command(const distro::adapter::DistroAdapter& adapter,
                                   std::string_view version) {
  return {std::string(adapter.service_manager()), {"reload", adapter.php_fpm_service(version)}};
}

safe_write::Command serving_reload_command(const distro::adapter::DistroAdapter& adapter,
                                           std::string_view version,
                                           const std::string& socket_path) {
  safe_write::Command reload = reload_command(adapter, version);
  // Both fields go onto a local copy, so plain reload_command results never carry them.
  reload.master_pid_file = adapter.php_fpm_pid_file(version);
  reload.serving_socket = socket_path;
  return reload;
}

safe_write::Command startup_reload_command(const distro::adapter::DistroAdapter& adapter,
                                           std::string_view version) {
  // Differs from reload_command in the verb alone; the unit is the same.
  return {std::string(adapter.service_manager()),
          {"reload-or-restart", adapter.php_fpm_service(version)}};
}

}  // namespace qorin::ops::php
