// What a deleted account's sites become. Their vhosts, certificates and logs
// are kept under the account's name, for the operator and for the API to
// remove, but nothing of them may go on serving: a vhost naming the
// certificate would present the old customer's key, and one naming the
// document root would serve whatever a later account of the name puts
// there. Each is therefore rewritten as the suspended vhost, which keeps
// holding the site's names (no other account takes them until the site is
// deleted) and names neither the material nor the home.
#pragma once

#include "core/validation/name.hpp"
#include "distro/adapter/distro_adapter.hpp"
#include "ops/sites/site_host.hpp"

namespace qorin::ops::sites {

// Every vhost carrying the account's ownership marker that is not
// suspended yet is written as the suspended vhost of its domain and the
// aliases its first server_name lists (log directory made first), all
// under their domains' locks, as one transactional write with one nginx -t
// and one reload. A vhost directory that cannot be listed holds no site
// (as inspect_account_sites reads it); a refused write leaves every vhost
// as nginx last accepted it, and a repeat goes on from there.
SitesResult<void> retire_account_sites(SiteHost& host, const distro::adapter::DistroAdapter& adapter,
                                       const core::validation::AccountName& account);

}  // namespace qorin::ops::sites
