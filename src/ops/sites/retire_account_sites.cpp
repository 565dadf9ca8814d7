#include "ops/sites/retire_account_sites.hpp"

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "core/validation/web.hpp"
#include "ops/sites/domain_lock.hpp"
#include "ops/sites/inspect_account_sites.hpp"
#include "ops/sites/render_vhost.hpp"
#include "ops/sites/site_commands.hpp"
#include "ops/sites/site_names.hpp"

namespace qorin::ops::sites {
namespace {

// One vhost to be written as its suspended form.
struct Retirement {
  std::string path;
  std::string text;
};

// The suspended vhost of `domain` when its vhost still serves the
// account's site; nothing when it is gone, another's or already suspended
// (since the inspection).
SitesResult<std::optional<Retirement>> retirement_of(SiteHost& host,
                                                     const core::validation::AccountName& account,
                                                     const core::validation::Domain& domain) {
  const SitePaths paths = SitePaths::for_site(account, domain);
  auto current = host.read_config(paths.vhost.string());
  if (!current) return core::Err{std::move(current).error()};
  if (!current->has_value() || !vhost_belongs_to(**current, paths) || is_suspended_vhost(**current)) {
    return std::optional<Retirement>();
  }
  std::vector<std::string> names;
  if (auto listed = server_names(**current)) {
    std::istringstream words(*listed);
    for (std::string word; words >> word;) names.push_back(std::move(word));
  }
  if (names.empty()) names.push_back(domain.str());
  const std::vector<std::string> aliases(names.begin() + 1, names.end());
  auto text = render_suspended_vhost(names.front(), aliases, paths);
  if (!text) return core::Err{std::move(text).error()};
  return std::optional<Retirement>(Retirement{paths.vhost.string(), std::move(text).value()});
}

}  // namespace

SitesResult<void> retire_account_sites(SiteHost& host, const distro::adapter::DistroAdapter& adapter,
                                       const core::validation::AccountName& account) {
  auto inspection = inspect_account_sites(host, account);
  if (!inspection) return core::Err{std::move(inspection).error()};
  // A host without the vhost directory (no web server prepared) has no
  // site to retire, as the suspension state reads it.
  if (!inspection->listed) return core::Unit{};
  std::vector<core::validation::Domain> domains;
  std::vector<std::string> names;
  for (const auto& site : inspection->sites) {
    if (site.suspended) continue;
    auto domain = core::validation::Domain::parse(site.domain);
    if (!domain) continue;  // not a file the agent named
    names.push_back(domain->str());
    domains.push_back(std::move(domain).value());
  }
  if (domains.empty()) return core::Unit{};
  // The names a suspended vhost lists are the ones its vhost already held,
  // so nothing new is proven free; the domains' locks keep every other
  // operation on these sites out until the set is written.
  DomainLockGuard domain_locks(std::move(names));
  std::vector<Retirement> retirements;
  for (const auto& domain : domains) {
    auto one = retirement_of(host, account, domain);
    if (!one) return core::Err{std::move(one).error()};
    if (one->has_value()) retirements.push_back(std::move(**one));
  }
  if (retirements.empty()) return core::Unit{};
  // The suspended vhost logs into the account's directory, which an
  // operator may have moved away meanwhile: nginx -t fails without it.
  auto logs = host.create_site_log_directory(account);
  if (!logs) return logs;
  std::vector<safe_write::ConfigFile> files;
  files.reserve(retirements.size());
  for (const auto& r : retirements) files.push_back({r.path, r.text, 0600});
  // One nginx -t and one reload for all of them: a host of many sites
  // spends seconds on each.
  return host.write_configs(files, nginx_validate(adapter), nginx_reload(adapter));
}

}  // namespace qorin::ops::sites
