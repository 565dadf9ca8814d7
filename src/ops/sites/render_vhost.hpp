// A site's vhost is never edited: it is rendered whole from the site's
// description and replaces the file. Rendering is pure (no file, no
// program), so the same inputs always give the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "distro/adapter/distro_adapter.hpp"
#include "ops/php/model/php_override.hpp"

#include "ops/sites/model/create_site_input.hpp"
#include "ops/sites/model/site_paths.hpp"
#include "ops/sites/site_host.hpp"
#include "ops/sites/sites_op_error.hpp"
#include "templates/render_error.hpp"

namespace qorin::ops::sites {

// "/run/qorin/php/<account>-<version>.sock": the account's pool socket.
std::string php_socket_path(const core::validation::AccountName& account,
                            const core::validation::PhpVersion& version);

// The normal vhost: the backend's template around the site body, with the
// TLS server when the input has a certificate. A PHP site takes bodies of
// at most `php_body_limit` bytes (see php_body_limit below).
SitesResult<std::string> render_vhost(const CreateSiteInput& input, const SitePaths& paths,
                                      std::uint64_t php_body_limit = php::kDefaultPostMaxBytes);

// The largest body a PHP site of the account's pool of `version` may send
// through nginx: what the pool file on disk lets PHP take. nginx writes a
// body whole to disk before PHP reads it, so a site allowed more than its
// pool takes lets any client fill the disk with bodies PHP then refuses.
// The pool is shared by the account's sites of the version, and so is
// this limit. A pool not written yet gives PHP's default.
SitesResult<std::uint64_t> php_body_limit(SiteHost& host, const distro::adapter::DistroAdapter& adapter,
                                          const core::validation::AccountName& account,
                                          const core::validation::PhpVersion& version);

// render_vhost with the body limit of the site's pool read from disk (for
// a PHP site; no file is read for the others).
SitesResult<std::string> render_live_vhost(SiteHost& host, const distro::adapter::DistroAdapter& adapter,
                                           const CreateSiteInput& input, const SitePaths& paths);

// The vhost of a suspended site: logs, the ACME location, a fixed 403. Takes
// plain texts so that names read back from a file can be passed.
SitesResult<std::string> render_suspended_vhost(const std::string& domain,
                                                const std::vector<std::string>& aliases,
                                                const SitePaths& paths);

// True when `current` is a suspended vhost: it carries the suspended
// template's marker line. A recorded fact, read from the file alone: no
// request's names and no document root enter it, so neither an account
// relinking its site directory nor a request listing other aliases can make
// a suspended site look live to the writers that keep it suspended.
bool is_suspended_vhost(const std::string& current);

SitesOpError render_failed(const templates::RenderError& error);

// The ownership marker: every vhost the agent renders for an account names
// its logs under the account's site-log directory, so an "access_log" or
// "error_log" line of the text names a file below that directory followed by
// "/". The marker anywhere else (a document root) does not count. A vhost
// without it is no site of the account.
bool vhost_belongs_to(const std::string& text, const SitePaths& paths);

}  // namespace qorin::ops::sites
