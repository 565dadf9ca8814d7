/*
 * Takes a site down: its vhost is removed first, then, when a retired PHP version is given, that
 * version's pool for the account.
 */
#include "ops/sites/delete_site.hpp"

#include "ops/sites/domain_lock.hpp"
#include "ops/sites/site_commands.hpp"

namespace qorin::ops::sites {

namespace detail {

SitesResult<void> delete_site_locked(SiteHost& host, php::PhpHost& php_host,
                                     const DistroAdapter& adapter, const SiteIdentity& identity,
                                     const std::optional<core::validation::PhpVersion>& retired) {
  const SitePaths paths = SitePaths::for_site(identity.account, identity.domain);
  // The text itself is not used further; the read is made for its failure, which ends the deletion
  // before anything is removed.
  auto current = read_owned_vhost(host, paths, identity.domain.str());
  if (!current) return core::Err{std::move(current).error()};
  auto removed =
      host.remove_config(paths.vhost.string(), nginx_validate(adapter), nginx_reload(adapter));
  if (!removed) return removed;
  // Reached only once the vhost is gone, so a failed removal above leaves the pool in place; a
  // failure here is returned with the vhost already removed.
  if (retired) return remove_site_pool(php_host, adapter, identity.account, *retired);
  return core::Unit{};
}

}  // namespace detail

SitesResult<void> delete_site(SiteHost& host, php::PhpHost& php_host, const DistroAdapter& adapter,
                              const SiteIdentity& identity,
                              const std::optional<core::validation::PhpVersion>& retired) {
  DomainLockGuard domain_lock(identity.domain.str());
  return detail::delete_site_locked(host, php_host, adapter, identity, retired);
}

}  // namespace qorin::ops::sites
