#include "ops/sites/retire_account_sites.hpp"

#include <sstream>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "core/validation/web.hpp"
#include "ops/sites/domain_lock.hpp"
#include "ops/sites/inspect_account_sites.hpp"
#include "ops/sites/render_vhost.hpp"
#include "ops/sites/site_names.hpp"

namespace qorin::ops::sites {
namespace {

SitesResult<void> retire_one(SiteHost& host, const distro::adapter::DistroAdapter& adapter,
                             const core::validation::AccountName& account,
                             const core::validation::Domain& domain) {
  DomainLockGuard domain_lock(domain.str());
  const SitePaths paths = SitePaths::for_site(account, domain);
  auto current = host.read_config(paths.vhost.string());
  if (!current) return core::Err{std::move(current).error()};
  // Gone, another's, or suspended since the inspection: nothing serves.
  if (!current->has_value() || !vhost_belongs_to(**current, paths) || is_suspended_vhost(**current)) {
    return core::Unit{};
  }
  std::vector<std::string> names;
  if (auto listed = server_names(**current)) {
    std::istringstream words(*listed);
    for (std::string word; words >> word;) names.push_back(std::move(word));
  }
  if (names.empty()) names.push_back(domain.str());
  const std::vector<std::string> aliases(names.begin() + 1, names.end());
  // The suspended vhost logs into the account's directory, which an
  // operator may have moved away meanwhile: nginx -t fails without it.
  auto logs = host.create_site_log_directory(account);
  if (!logs) return logs;
  auto text = render_suspended_vhost(names.front(), aliases, paths);
  if (!text) return core::Err{std::move(text).error()};
  return write_named_vhost(host, adapter, account, paths.vhost.string(), *text, names);
}

}  // namespace

SitesResult<void> retire_account_sites(SiteHost& host, const distro::adapter::DistroAdapter& adapter,
                                       const core::validation::AccountName& account) {
  auto inspection = inspect_account_sites(host, account);
  if (!inspection) return core::Err{std::move(inspection).error()};
  // A host without the vhost directory (no web server prepared) has no
  // site to retire, as the suspension state reads it.
  if (!inspection->listed) return core::Unit{};
  for (const auto& site : inspection->sites) {
    if (site.suspended) continue;
    auto domain = core::validation::Domain::parse(site.domain);
    if (!domain) continue;  // not a file the agent named
    auto retired = retire_one(host, adapter, account, *domain);
    if (!retired) return retired;
  }
  return core::Unit{};
}

}  // namespace qorin::ops::sites
