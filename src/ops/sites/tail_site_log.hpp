// TailSiteLog's host side: the chosen log of a site, by its fixed path.
#pragma once

#include "core/validation/name.hpp"
#include "core/validation/web.hpp"
#include "ops/sites/log_sink.hpp"
#include "ops/sites/site_host.hpp"
#include "ops/sites/site_maintenance_host.hpp"

namespace qorin::ops::sites {

// SitePaths::for_site (nothing resolved); NotFound unless the domain's vhost
// is there and is the account's (read_owned_vhost through `sites`): a tail
// is of a site the account serves, never of a name it only picks. Then the
// host's tail_log of the access or error log with the history capped at
// kHistoryCap.
SitesResult<TailEnd> tail_site_log(SiteHost& sites, SiteMaintenanceHost& host,
                                   const core::validation::AccountName& account,
                                   const core::validation::Domain& domain, bool error_log,
                                   std::uint32_t history_lines, LogSink& sink);

}  // namespace qorin::ops::sites
