// One name is served by one site. nginx does not enforce that: a name that
// two server blocks list is only warned about ("conflicting server name ...
// ignored") and answered by whichever file the include reads first, so an
// alias naming a neighbour's domain would take its visitors. The vhost files
// are the only record of which site holds a name, so they are read here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "distro/adapter/distro_adapter.hpp"
#include "ops/safe_write/config_host.hpp"
#include "ops/sites/model/create_site_input.hpp"
#include "ops/sites/site_host.hpp"

namespace qorin::ops::sites {

// The names the site serves: its domain, then its aliases in order.
std::vector<std::string> site_names(const CreateSiteInput& input);

// Every server-name value of the text ("    server_name <names>;" lines), in
// order.
std::vector<std::string> server_name_values(const std::string& text);

// AlreadyExists with the first of `names` that is listed twice in `names`,
// or that the server_name of any vhost other than the one named like
// `own_vhost` lists. NameTable when the names break the bounds of nginx's
// server-name hash (server_name_hash.hpp) with the names of those other
// vhosts, `account`'s own told by their access log's directory. The vhost directory is listed once and each file read
// once, whatever the number of names. A directory that cannot be listed is
// ReadConfig. A vhost that cannot be read is logged (a warning naming it)
// and passed over, so one broken file never stops other sites' changes;
// the writes that follow validate with nginx_validate_names, which refuses
// a name that file serves. The caller holds the locks of all the names.
SitesResult<void> check_names_free(SiteHost& host, const core::validation::AccountName& account,
                                   const std::vector<std::string>& names,
                                   const std::filesystem::path& own_vhost);

// nginx -t that also refuses nginx's warning about any of `names` being
// served twice.
safe_write::Command nginx_validate_names(const distro::adapter::DistroAdapter& adapter,
                                         const std::vector<std::string>& names);

// A Validation error caused by the warning nginx_validate_names refuses
// becomes AlreadyExists with the name; every other error is returned as is.
SitesOpError name_conflict_or(SitesOpError error, const std::vector<std::string>& names);

// write_vhost for `account`'s site serving `names`, proved free again by
// check_names_free (the vhost at `path` being the site's own) with every
// other write of names held off until nginx serves this one: a bound
// checked against the files on disk and written later would let concurrent
// requests pass it together. An operation may check earlier as well, to
// refuse before it changes anything else. nginx's warning that one of the
// names is served twice refuses the write and is AlreadyExists with the
// name.
SitesResult<void> write_named_vhost(SiteHost& host, const distro::adapter::DistroAdapter& adapter,
                                    const core::validation::AccountName& account,
                                    const std::string& path, const std::string& text,
                                    const std::vector<std::string>& names);

}  // namespace qorin::ops::sites
