#include "ops/sites/disable_site.hpp"

#include "ops/sites/domain_lock.hpp"
#include "ops/sites/render_vhost.hpp"
#include "ops/sites/resolved_site_paths.hpp"
#include "ops/sites/site_commands.hpp"
#include "ops/sites/site_names.hpp"

namespace qorin::ops::sites {

SitesResult<void> disable_site(SiteHost& host, const DistroAdapter& adapter,
                               const CreateSiteInput& input) {
  // The suspended vhost lists the request's aliases too, so a suspension
  // could otherwise carry a neighbour's name into this site's vhost: they
  // are held and proved free like a creation's.
  const std::vector<std::string> names = site_names(input);
  DomainLockGuard names_lock(names);
  const SitePaths plain = SitePaths::for_site(input.account, input.domain);
  auto current = read_owned_vhost(host, plain, input.domain.str());
  if (!current) return core::Err{std::move(current).error()};
  auto paths = resolved_site_paths(host, input.account, input.domain);
  bool outside_home = false;
  if (!paths) {
    // An account that points its document root out of its home (or removes
    // it) must not be able to keep its site up: suspend it over the
    // unresolved paths, which serve nothing but the refusal.
    if (!paths.error().is<SitesOpError::OutsideHome>()) return core::Err{std::move(paths).error()};
    outside_home = true;
    paths = plain;
  }
  std::vector<std::string> aliases;
  for (const auto& a : input.aliases) aliases.push_back(a.str());
  auto text = render_suspended_vhost(input.domain.str(), aliases, *paths);
  if (!text) return core::Err{std::move(text).error()};
  if (*text == *current) return core::Unit{};
  auto free = check_names_free(host, input.account, names, plain.vhost);
  if (!free) return free;
  if (outside_home) {
    auto logs = host.create_site_log_directory(input.account);
    if (!logs) return core::Err{std::move(logs).error()};
  }
  return write_named_vhost(host, adapter, input.account, paths->vhost.string(), *text, names);
}

}  // namespace qorin::ops::sites
