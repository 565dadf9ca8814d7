/*
 * Puts a site's live vhost back in place of its current one while the locks of all its names are
 * held. The current text is read first and compared with a fresh rendering; only a difference
 * leads on to the name check and the write.
 */
#include "ops/sites/enable_site.hpp"

#include "ops/sites/domain_lock.hpp"
#include "ops/sites/render_vhost.hpp"
#include "ops/sites/resolved_site_paths.hpp"
#include "ops/sites/site_commands.hpp"
#include "ops/sites/site_names.hpp"

namespace qorin::ops::sites {

SitesResult<void> enable_site(SiteHost& host, const DistroAdapter& adapter,
                              const CreateSiteInput& input) {
  // The request's aliases are served once the vhost is written, so they are
  // held and proved free like a creation's.
  const std::vector<std::string> names = site_names(input);
  DomainLockGuard names_lock(names);
  const SitePaths plain = SitePaths::for_site(input.account, input.domain);
  auto current = read_owned_vhost(host, plain, input.domain.str());
  if (!current) return core::Err{std::move(current).error()};
  auto paths = resolved_site_paths(host, input.account, input.domain);
  // Unlike disable_site, there is no fallback to the plain paths: any error, OutsideHome included,
  // leaves the current vhost as it is.
  if (!paths) return core::Err{std::move(paths).error()};
  auto text = render_live_vhost(host, adapter, input, *paths);
  if (!text) return core::Err{std::move(text).error()};
  if (*text == *current) return core::Unit{};
  auto free = check_names_free(host, input.account, names, plain.vhost);
  if (!free) return free;
  return write_named_vhost(host, adapter, input.account, paths->vhost.string(), *text, names);
}

}  // namespace qorin::ops::sites
