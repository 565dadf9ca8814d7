// A site's vhost is never edited: it is rendered whole from the site's
// description and replaces the file. Rendering is pure (no file, no
// program), so the same inputs always give the same bytes.
#pragma once

#include <string>
#include <vector>

#include "ops/sites/model/create_site_input.hpp"
#include "ops/sites/model/site_paths.hpp"
#include "ops/sites/sites_op_error.hpp"
#include "templates/render_error.hpp"

namespace qorin::ops::sites {

// "/run/qorin/php/<account>-<version>.sock": the account's pool socket.
std::string php_socket_path(const core::validation::AccountName& account,
                            const core::validation::PhpVersion& version);

// The normal vhost: the backend's template around the site body, with the
// TLS server when the input has a certificate.
SitesResult<std::string> render_vhost(const CreateSiteInput& input, const SitePaths& paths);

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
