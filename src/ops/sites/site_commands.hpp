// The two commands that accompany every vhost change, and the check that a
// vhost on disk is a site of the account a request names.
#pragma once

#include <optional>
#include <string>

#include "distro/adapter/distro_adapter.hpp"
#include "ops/safe_write/config_host.hpp"
#include "ops/sites/model/site_paths.hpp"
#include "ops/sites/site_host.hpp"

namespace qorin::ops::sites {

// nginx -t
safe_write::Command nginx_validate(const distro::adapter::DistroAdapter& adapter);
// systemctl reload nginx
safe_write::Command nginx_reload(const distro::adapter::DistroAdapter& adapter);

// The site's current vhost text when it exists and carries the account's
// ownership marker; NotFound with the domain otherwise (another account's
// site is answered exactly like a missing one, and nothing is changed).
SitesResult<std::string> read_owned_vhost(SiteHost& host, const SitePaths& paths,
                                          const std::string& domain);

}  // namespace qorin::ops::sites
