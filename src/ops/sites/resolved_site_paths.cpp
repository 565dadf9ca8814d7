/*
 * Pairs the computed site paths with a document root the host has resolved, returning at the first
 * error.
 */
#include "ops/sites/resolved_site_paths.hpp"

namespace qorin::ops::sites {

SitesResult<SitePaths> resolved_site_paths(SiteHost& host,
                                           const core::validation::AccountName& account,
                                           const core::validation::Domain& domain) {
  SitePaths paths = SitePaths::for_site(account, domain);
  auto root = host.resolve_in_account_home(account, SitePaths::document_root_in_home(domain));
  if (!root) return core::Err{std::move(root).error()};
  paths.document_root = std::move(root).value();
  // Comes after the root resolves, so a site whose root is gone creates no log directory.
  auto logs = host.create_site_log_directory(account);
  if (!logs) return core::Err{std::move(logs).error()};
  return paths;
}

}  // namespace qorin::ops::sites
