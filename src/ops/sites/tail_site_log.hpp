// TailSiteLog's host side: the chosen log of a site, by its fixed path.
#pragma once

#include "core/validation/name.hpp"
#include "core/validation/web.hpp"
#include "ops/sites/log_sink.hpp"
#include "ops/sites/site_maintenance_host.hpp"

namespace qorin::ops::sites {

// SitePaths::for_site (nothing resolved), then the host's tail_log of the
// access or error log with the history capped at kHistoryCap.
SitesResult<TailEnd> tail_site_log(SiteMaintenanceHost& host,
                                   const core::validation::AccountName& account,
                                   const core::validation::Domain& domain, bool error_log,
                                   std::uint32_t history_lines, LogSink& sink);

}  // namespace qorin::ops::sites
