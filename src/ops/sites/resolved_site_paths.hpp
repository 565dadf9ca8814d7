// A site's paths with its document root resolved against the account's real
// home. Every operation on an existing site goes through it, so each creates
// a missing site-log directory on the way.
#pragma once

#include "ops/sites/model/site_paths.hpp"
#include "ops/sites/site_host.hpp"

namespace qorin::ops::sites {

// for_site, then the canonical document root (OutsideHome when it is gone
// or its real path leaves the home), then the site-log directory
// (LogDirectory). Nothing is undone on failure.
SitesResult<SitePaths> resolved_site_paths(SiteHost& host,
                                           const core::validation::AccountName& account,
                                           const core::validation::Domain& domain);

}  // namespace qorin::ops::sites
