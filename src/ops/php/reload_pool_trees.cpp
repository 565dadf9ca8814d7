/*
 * Checks and reloads the pool tree of each installed version and collects one outcome per version,
 * so a failure in one does not stop the others.
 */
#include "ops/php/reload_pool_trees.hpp"

#include <string>

#include "ops/php/list_php_versions.hpp"
#include "ops/php/pool_commands.hpp"
#include "ops/php/socket_directory.hpp"

namespace qorin::ops::php {

PoolTreeOutcome reload_one(const distro::adapter::DistroAdapter& adapter, PhpHost& host,
                           std::string_view version) {
  // The status starts as Reloaded and is replaced only on failure.
  PoolTreeOutcome outcome{std::string(version), PoolTreeStatus::Reloaded{}};
  auto done = host.validate_and_reload(validate_command(adapter, version),
                                       startup_reload_command(adapter, version));
  if (done) return outcome;
  // Only a validator's refusal keeps its raw output; other errors are flattened to their message
  // text.
  if (const auto* refused = done.error().get_if<PhpOpError::Validation>()) {
    outcome.status = PoolTreeStatus::Rejected{refused->output};
  } else {
    outcome.status = PoolTreeStatus::ReloadFailed{done.error().message()};
  }
  return outcome;
}

std::vector<PoolTreeOutcome> reload_pool_trees(const distro::adapter::DistroAdapter& adapter,
                                               PhpHost& host) {
  std::vector<PoolTreeOutcome> outcomes;
  const std::vector<InstalledPhpVersion> installed = list_php_versions(adapter, host);
  // Returning here keeps the socket directories from being made on a machine with no version
  // installed.
  if (installed.empty()) return outcomes;
  auto prepared = prepare_socket_directory(host);
  for (const InstalledPhpVersion& v : installed) {
    if (!prepared) {
      outcomes.push_back({v.version, PoolTreeStatus::ReloadFailed{prepared.error().message()}});
    } else {
      outcomes.push_back(reload_one(adapter, host, v.version));
    }
  }
  return outcomes;
}

}  // namespace qorin::ops::php
