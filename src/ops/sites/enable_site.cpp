#include "ops/sites/enable_site.hpp"

#include "ops/sites/domain_lock.hpp"
#include "ops/sites/render_vhost.hpp"
#include "ops/sites/resolved_site_paths.hpp"
#include "ops/sites/site_commands.hpp"

namespace qorin::ops::sites {

SitesResult<void> enable_site(SiteHost& host, const DistroAdapter& adapter,
                              const CreateSiteInput& input) {
  DomainLockGuard domain_lock(input.domain.str());
  const SitePaths plain = SitePaths::for_site(input.account, input.domain);
  auto current = read_owned_vhost(host, plain, input.domain.str());
  if (!current) return core::Err{std::move(current).error()};
  auto paths = resolved_site_paths(host, input.account, input.domain);
  if (!paths) return core::Err{std::move(paths).error()};
  auto text = render_vhost(input, *paths);
  if (!text) return core::Err{std::move(text).error()};
  if (*text == *current) return core::Unit{};
  return host.write_config(paths->vhost.string(), *text, nginx_validate(adapter),
                           nginx_reload(adapter));
}

}  // namespace qorin::ops::sites
