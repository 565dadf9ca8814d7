/*
 * Turns a site's description into the text of its nginx vhost, and reads back from such text
 * whether the site is suspended and whose it is. For a live site, render_live_vhost finds the body
 * limit of a PHP backend, and render_vhost renders the inner body and wraps it in the backend's
 * template. Suspended sites take a separate, shorter path that involves neither backend nor
 * certificate. Failures come back as SitesOpError values, with template errors converted by
 * render_failed.
 */
#include "ops/sites/render_vhost.hpp"

#include <optional>
#include <string_view>

#include "ops/php/model/pool_paths.hpp"
#include "ops/php/write_pool.hpp"
#include "templates/nginx/php_site.hpp"
#include "templates/nginx/proxy_site.hpp"
#include "templates/nginx/site_body.hpp"
#include "templates/nginx/ssl_block.hpp"
#include "templates/nginx/static_site.hpp"
#include "templates/nginx/suspended_site.hpp"

namespace qorin::ops::sites {
namespace {

namespace nginx = templates::nginx;

template <class Site>
SitesResult<std::string> render_site(const Site& site) {
  auto text = site.render_config();
  if (!text) return core::Err{render_failed(text.error())};
  return std::move(text).value();
}

}  // namespace

std::string php_socket_path(const core::validation::AccountName& account,
                            const core::validation::PhpVersion& version) {
  return "/run/qorin/php/" + account.str() + "-" + version.str() + ".sock";
}

SitesOpError render_failed(const templates::RenderError& error) {
  return SitesOpError::Render{error.message()};
}

// Only a missing pool file falls back to the default. A failed read is returned as an error, so a
// limit is never guessed for a pool that exists but could not be read.
SitesResult<std::uint64_t> php_body_limit(SiteHost& host, const distro::adapter::DistroAdapter& adapter,
                                          const core::validation::AccountName& account,
                                          const core::validation::PhpVersion& version) {
  const auto pool = php::PoolPaths::for_pool(adapter, account, version);
  auto text = host.read_config(pool.config_path);
  if (!text) return core::Err{std::move(text).error()};
  // The result holds an optional: success without a value means there is no file.
  if (!text->has_value()) return php::kDefaultPostMaxBytes;
  return php::pool_post_max_bytes(**text);
}

SitesResult<std::string> render_live_vhost(SiteHost& host, const distro::adapter::DistroAdapter& adapter,
                                           const CreateSiteInput& input, const SitePaths& paths) {
  const auto* php = input.backend.php();
  // Backends other than PHP take render_vhost's default limit, so a failing pool read cannot stop
  // them.
  if (php == nullptr) return render_vhost(input, paths);
  auto limit = php_body_limit(host, adapter, input.account, php->version);
  if (!limit) return core::Err{std::move(limit).error()};
  return render_vhost(input, paths, *limit);
}

SitesResult<std::string> render_vhost(const CreateSiteInput& input, const SitePaths& paths,
                                      std::uint64_t php_body_limit) {
  const std::string root = paths.document_root.string();
  const std::string access = paths.access_log.string();
  const std::string error = paths.error_log.string();
  std::vector<std::string_view> aliases;
  for (const auto& a : input.aliases) aliases.push_back(a.as_str());

  // Declared outside the branch because socket_field is only a view of it and is read when the
  // body is rendered. At most one of the two optional fields gets set; a static site leaves both
  // empty.
  std::string socket;
  std::optional<std::string_view> socket_field;
  std::optional<std::string_view> upstream_field;
  if (const auto* php = input.backend.php()) {
    socket = php_socket_path(input.account, php->version);
    socket_field = socket;
  } else if (const auto* proxy = input.backend.proxy()) {
    upstream_field = proxy->upstream.as_str();
  }
  // Rendered once and given to both the TLS block and the outer template, so the two cannot differ
  // in their body.
  auto body =
      nginx::SiteBody{access, error, root, socket_field, upstream_field, php_body_limit}.render_config();
  if (!body) return core::Err{render_failed(body.error())};

  std::string cert;
  std::string key;
  std::optional<nginx::SslBlock> ssl;
  if (input.certificate) {
    cert = input.certificate->certificate.string();
    key = input.certificate->private_key.string();
    ssl = nginx::SslBlock{input.domain.as_str(), aliases, cert, key, *body};
  }
  if (input.backend.php()) {
    return render_site(nginx::PhpSite{input.domain.as_str(), aliases, root, *body, ssl});
  }
  if (input.backend.proxy()) {
    return render_site(nginx::ProxySite{input.domain.as_str(), aliases, root, *body, ssl});
  }
  return render_site(nginx::StaticSite{input.domain.as_str(), aliases, root, *body, ssl});
}

SitesResult<std::string> render_suspended_vhost(const std::string& domain,
                                                const std::vector<std::string>& aliases,
                                                const SitePaths& paths) {
  std::vector<std::string_view> names(aliases.begin(), aliases.end());
  const std::string root = paths.document_root.string();
  const std::string access = paths.access_log.string();
  const std::string error = paths.error_log.string();
  return render_site(nginx::SuspendedSite{domain, names, root, access, error});
}

bool is_suspended_vhost(const std::string& current) {
  return nginx::is_suspended_rendering(current);
}

bool vhost_belongs_to(const std::string& text, const SitePaths& paths) {
  // Only the log lines count: the document root is the account's to choose
  // (a link below its home), so a root path that happens to contain another
  // account's log directory must not make the site that account's.
  const std::string marker = paths.log_directory.string() + "/";
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // On a last line without a newline, end is npos, so substr takes all that is left and the next
    // statement ends the loop.
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The match is exact, four leading spaces included, so these strings must stay in step with
    // the indentation the templates write.
    for (std::string_view directive : {"    access_log ", "    error_log "}) {
      // The first test must come first: it proves the line is at least as long as the directive,
      // and substr throws when its start lies past the end.
      if (line.substr(0, directive.size()) == directive &&
          line.substr(directive.size(), marker.size()) == marker) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace qorin::ops::sites
