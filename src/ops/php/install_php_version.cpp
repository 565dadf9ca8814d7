/*
 * Installs a PHP version through the distribution's package manager, then enables and starts its
 * FPM service. The version is checked for support first, and one already installed finishes at
 * once. Progress is reported before and after the steps, and the first failing command ends the
 * run with its own error kind.
 */
#include "ops/php/install_php_version.hpp"

#include <string>

#include "ops/php/list_php_versions.hpp"
#include "ops/php/supported_versions.hpp"

namespace qorin::ops::php {

namespace {

using core::Err;

// The program's standard error when it ran and failed, the spawn text when
// it did not run; nothing when it succeeded.
std::optional<std::string> failure_of(
    const core::Result<CommandOutcome, safe_write::SafeWriteError>& ran) {
  // Tested first, because a command that did not run has no exit status to read.
  if (!ran) return ran.error().message();
  // Even an empty standard error counts as failure, since the optional then still holds a value.
  if (ran->exit_status != 0) return ran->stderr;
  return std::nullopt;
}

}  // namespace

PhpResult<void> install_php_version(const distro::adapter::DistroAdapter& adapter, PhpHost& host,
                                    const core::validation::PhpVersion& version,
                                    const InstallProgress& progress) {
  const std::string_view v = version.as_str();
  QORIN_TRY_VOID(ensure_supported(v));
  if (is_installed(adapter, host, v)) {
    progress("install", 100);
    return core::Unit{};
  }
  progress("preparing", 10);
  const std::string package = adapter.php_package(v);
  progress("download", 30);
  auto installed =
      host.run_to_end(std::string(adapter.package_manager()), {"install", "-y", package});
  // Returns before the service step, which needs the unit the package brings.
  if (auto failed = failure_of(installed)) return Err{PhpOpError::PackageManager{*failed}};
  progress("install", 80);
  auto enabled = host.run_to_end(std::string(adapter.service_manager()),
                                 {"enable", "--now", adapter.php_fpm_service(v)});
  if (auto failed = failure_of(enabled)) return Err{PhpOpError::EnableService{*failed}};
  progress("enable", 100);
  return core::Unit{};
}

}  // namespace qorin::ops::php
