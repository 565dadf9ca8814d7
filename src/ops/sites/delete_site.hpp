// See site_operations.hpp: the site operations share one header.
#pragma once

#include "ops/sites/site_operations.hpp"

namespace qorin::ops::sites::detail {

// delete_site without taking the domain's lock: the caller holds it (the
// deletion with the certificate's purge holds it over both).
SitesResult<void> delete_site_locked(SiteHost& host, php::PhpHost& php_host,
                                     const DistroAdapter& adapter, const SiteIdentity& identity,
                                     const std::optional<core::validation::PhpVersion>& retired);

}  // namespace qorin::ops::sites::detail
