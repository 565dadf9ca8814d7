#include "ops/sites/update_site_php_version.hpp"

#include "ops/sites/domain_lock.hpp"
#include "ops/sites/php_body_limits.hpp"
#include "ops/sites/render_vhost.hpp"
#include "ops/sites/resolved_site_paths.hpp"
#include "ops/sites/site_commands.hpp"
#include "ops/sites/site_names.hpp"

namespace qorin::ops::sites {
namespace {

SitesResult<void> update_named_site(SiteHost& host, php::PhpHost& php_host, const DistroAdapter& adapter,
                                    const CreateSiteInput& input, const PhpVersionChange& change) {
  // The vhost written below serves the request's aliases: they are held and
  // proved free before the pool changes.
  const std::vector<std::string> names = site_names(input);
  DomainLockGuard names_lock(names);
  const SitePaths plain = SitePaths::for_site(input.account, input.domain);
  auto current = read_owned_vhost(host, plain, input.domain.str());
  if (!current) return core::Err{std::move(current).error()};
  // A suspended site gets its new pool and keeps its vhost: nothing is
  // rendered for it, so where its document root leads now does not matter.
  const bool suspended = is_suspended_vhost(*current);
  std::optional<SitePaths> paths;
  if (!suspended) {
    auto resolved = resolved_site_paths(host, input.account, input.domain);
    if (!resolved) return core::Err{std::move(resolved).error()};
    paths = std::move(resolved).value();
  }
  if (!php_host.directory_exists(adapter.php_fpm_pool_directory(change.version.as_str()))) {
    return core::Err{SitesOpError(SitesOpError::PhpNotInstalled{change.version.str()})};
  }
  const auto* old_php = input.backend.php();
  if (old_php && old_php->version == change.version) return core::Unit{};
  auto free = check_names_free(host, input.account, names, plain.vhost);
  if (!free) return free;
  auto pool = write_site_pool(php_host, adapter, input, change.version, change.max_children,
                              change.overrides);
  if (!pool) return pool;
  if (!suspended) {
    CreateSiteInput moved = input;
    moved.backend = SiteBackend{SiteBackend::Php{change.version}};
    auto text = render_live_vhost(host, adapter, moved, *paths);
    if (!text) return core::Err{std::move(text).error()};
    auto written = write_named_vhost(host, adapter, input.account, paths->vhost.string(), *text, names);
    if (!written) return written;
  }
  if (old_php && change.remove_previous_pool) {
    return remove_site_pool(php_host, adapter, input.account, old_php->version);
  }
  return core::Unit{};
}

}  // namespace

SitesResult<void> update_site_php_version(SiteHost& host, php::PhpHost& php_host,
                                          const DistroAdapter& adapter,
                                          const CreateSiteInput& input,
                                          const PhpVersionChange& change) {
  auto limit_before = php_body_limit(host, adapter, input.account, change.version);
  if (!limit_before) return core::Err{std::move(limit_before).error()};
  auto updated = update_named_site(host, php_host, adapter, input, change);
  // As for a creation: the other sites of the version's pool follow it.
  if (updated && php::post_max_bytes(change.overrides) != *limit_before) {
    (void)refresh_php_body_limits(host, adapter, input.account, change.version);
  }
  return updated;
}

}  // namespace qorin::ops::sites
