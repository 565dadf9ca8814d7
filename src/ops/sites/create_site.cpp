#include "ops/sites/create_site.hpp"

#include "ops/sites/domain_lock.hpp"
#include "ops/sites/php_body_limits.hpp"
#include "ops/sites/render_vhost.hpp"
#include "ops/sites/resolved_site_paths.hpp"
#include "ops/sites/site_commands.hpp"
#include "ops/sites/site_names.hpp"

namespace qorin::ops::sites {
namespace {

SitesResult<CreatedSite> create_named_site(SiteHost& host, php::PhpHost& php_host,
                                           const DistroAdapter& adapter, const CreateSiteInput& input,
                                           std::uint32_t max_children,
                                           const std::vector<php::PhpOverride>& overrides,
                                           const BeforeCreate& before) {
  // Every name the site would serve stays locked until its vhost is live, so
  // a concurrent creation naming one of them finds it taken.
  const std::vector<std::string> names = site_names(input);
  DomainLockGuard names_lock(names);
  const SitePaths plain = SitePaths::for_site(input.account, input.domain);
  auto existing = host.read_config(plain.vhost.string());
  if (!existing) return core::Err{std::move(existing).error()};
  if (existing->has_value()) {
    return core::Err{SitesOpError(SitesOpError::AlreadyExists{input.domain.str()})};
  }
  auto free = check_names_free(host, input.account, names, plain.vhost);
  if (!free) return core::Err{std::move(free).error()};
  if (before) {
    auto ready = before();
    if (!ready) return core::Err{std::move(ready).error()};
  }
  auto made = host.create_directories_as_account(input.account, {plain.document_root.string()});
  if (!made) return core::Err{std::move(made).error()};
  auto paths = resolved_site_paths(host, input.account, input.domain);
  if (!paths) return core::Err{std::move(paths).error()};
  if (const auto* php = input.backend.php()) {
    auto pool = write_site_pool(php_host, adapter, input, php->version, max_children, overrides);
    if (!pool) return core::Err{std::move(pool).error()};
  }
  auto text = render_live_vhost(host, adapter, input, *paths);
  if (!text) return core::Err{std::move(text).error()};
  // A vhost outside the agent's directory may list a name too; nginx only
  // warns about it, and that warning refuses the write.
  auto written = write_named_vhost(host, adapter, input.account, paths->vhost.string(), *text, names);
  if (!written) return core::Err{std::move(written).error()};
  return CreatedSite{paths->document_root.string(), paths->vhost.string()};
}

}  // namespace

SitesResult<CreatedSite> create_site(SiteHost& host, php::PhpHost& php_host,
                                     const DistroAdapter& adapter, const CreateSiteInput& input,
                                     std::uint32_t max_children,
                                     const std::vector<php::PhpOverride>& overrides,
                                     const BeforeCreate& before) {
  const auto* php = input.backend.php();
  std::optional<std::uint64_t> limit_before;
  if (php != nullptr) {
    auto limit = php_body_limit(host, adapter, input.account, php->version);
    if (!limit) return core::Err{std::move(limit).error()};
    limit_before = *limit;
  }
  auto created = create_named_site(host, php_host, adapter, input, max_children, overrides, before);
  // The pool is the account's for every site of the version: when this
  // creation changed what it takes, its other sites follow, once this
  // site's names are no longer held.
  if (created && php != nullptr && php::post_max_bytes(overrides) != *limit_before) {
    (void)refresh_php_body_limits(host, adapter, input.account, php->version);
  }
  return created;
}

}  // namespace qorin::ops::sites
