/*
 * Joins the site operations to the PHP pool functions and to the host's transactional write. The
 * pool functions translate a PHP error into a SitesOpError, while the vhost write and the plain
 * reload hand nginx's check and reload commands to the host and return its result unchanged.
 */
#include "ops/sites/write_site_pool.hpp"

#include "ops/php/remove_pool.hpp"
#include "ops/php/write_pool.hpp"
#include "ops/sites/site_commands.hpp"

namespace qorin::ops::sites {

SitesResult<void> write_site_pool(php::PhpHost& php_host, const DistroAdapter& adapter,
                                  const CreateSiteInput& input,
                                  const core::validation::PhpVersion& version,
                                  std::uint32_t max_children,
                                  const std::vector<php::PhpOverride>& overrides) {
  // The pool is keyed by account and version; the input's domain plays no part in it, so sites of
  // one account on one version share these overrides and max_children.
  php::PoolInput pool{input.account, version, overrides, max_children};
  auto written = php::write_pool(adapter, php_host, pool);
  if (!written) return core::Err{SitesOpError::from_php(written.error())};
  return core::Unit{};
}

SitesResult<void> write_vhost(SiteHost& host, const DistroAdapter& adapter,
                              const std::string& path, const std::string& text) {
  return host.write_config(path, text, nginx_validate(adapter), nginx_reload(adapter));
}

SitesResult<void> remove_site_pool(php::PhpHost& php_host, const DistroAdapter& adapter,
                                   const core::validation::AccountName& account,
                                   const core::validation::PhpVersion& version) {
  auto removed = php::remove_pool(adapter, php_host, account, version);
  if (!removed) return core::Err{SitesOpError::from_php(removed.error())};
  return core::Unit{};
}

// Takes the maintenance host, not SiteHost, because no file is involved here.
SitesResult<void> reload_web_server(SiteMaintenanceHost& host, const DistroAdapter& adapter) {
  return host.validate_and_reload(nginx_validate(adapter), nginx_reload(adapter));
}

}  // namespace qorin::ops::sites
