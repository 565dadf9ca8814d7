/*
 * Removes a pool file only after reading it back and recognising its first line, leaving the
 * validation and reload to the host.
 */
#include "ops/php/remove_pool.hpp"

#include "ops/php/model/pool_paths.hpp"
#include "ops/php/pool_commands.hpp"
#include "ops/php/supported_versions.hpp"
#include "ops/php/write_pool.hpp"

namespace qorin::ops::php {

PhpResult<void> remove_pool(const distro::adapter::DistroAdapter& adapter, PhpHost& host,
                            const core::validation::AccountName& account,
                            const core::validation::PhpVersion& version) {
  QORIN_TRY_VOID(ensure_supported(version.as_str()));
  const PoolPaths paths = PoolPaths::for_pool(adapter, account, version);
  auto existing = host.read_config(paths.config_path);
  if (!existing) return core::Err{std::move(existing).error()};
  // The optional has to be tested before **existing reads the text, since a missing file has none.
  if (!*existing || !written_by_agent(**existing)) return core::Unit{};
  return host.remove_config(paths.config_path, validate_command(adapter, version.as_str()),
                            reload_command(adapter, version.as_str()));
}

}  // namespace qorin::ops::php
