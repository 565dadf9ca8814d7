/*
 * Installs a certificate and key for a site and points its vhost at them. The caller locks the
 * site's names and proves the vhost owned and the names free; install_locked then checks the pair,
 * writes the material and renders the vhost with TLS. The material goes first because the vhost
 * names its files, and nginx must find them when it validates. A suspended site takes the material
 * and keeps its vhost.
 */
#include "ops/sites/domain_lock.hpp"
#include "ops/sites/render_vhost.hpp"
#include "ops/sites/resolved_site_paths.hpp"
#include "ops/sites/site_commands.hpp"
#include "ops/sites/site_names.hpp"
#include "ops/sites/site_operations.hpp"
#include "ops/ssl/owned_site.hpp"

namespace qorin::ops::ssl {
namespace detail {

// Returns the vhost text, which callers also use to tell whether the site is suspended and whether
// a new rendering differs.
SslResult<std::string> owned_vhost(SslHost& host, const CreateSiteInput& input) {
  const auto plain = sites::SitePaths::for_site(input.account, input.domain);
  auto current = sites::read_owned_vhost(host, plain, input.domain.str());
  if (!current) return core::Err{SslOpError::from_sites(current.error())};
  return std::move(current).value();
}

SslResult<void> names_free(SslHost& host, const CreateSiteInput& input,
                           const std::vector<std::string>& names) {
  const auto plain = sites::SitePaths::for_site(input.account, input.domain);
  auto free = sites::check_names_free(host, input.account, names, plain.vhost);
  if (!free) return core::Err{SslOpError::from_sites(free.error())};
  return core::Unit{};
}

// Ownership comes first, so a request for another account's domain ends there and the names are
// never compared.
SslResult<std::string> owned_vhost_names_free(SslHost& host, const CreateSiteInput& input,
                                              const std::vector<std::string>& names) {
  auto owned = owned_vhost(host, input);
  if (!owned) return core::Err{std::move(owned).error()};
  auto free = names_free(host, input, names);
  if (!free) return core::Err{std::move(free).error()};
  return std::move(owned).value();
}

// Takes no lock and does not call names_free itself: the caller must hold the locks for `names`
// and have proved them free. On success it returns the certificate's expiry, also when nothing had
// to be written.
SslResult<std::int64_t> install_locked(const DistroAdapter& adapter, SslHost& host,
                                       const CreateSiteInput& input,
                                       const CertificateMaterial& material,
                                       const std::vector<std::string>& names,
                                       bool placeholder) {
  auto owned = owned_vhost(host, input);
  if (!owned) return core::Err{std::move(owned).error()};
  const SiteCertificate paths = SiteCertificate::for_domain(input.domain);
  auto certificate = host.read_material(paths.certificate);
  if (!certificate) return core::Err{std::move(certificate).error()};
  auto key = host.read_material(paths.private_key);
  if (!key) return core::Err{std::move(key).error()};
  // Both files must exist and match exactly; a renewed certificate with the same key counts as
  // changed.
  const bool unchanged = certificate->has_value() && key->has_value() &&
                         **certificate == material.certificate_pem() &&
                         **key == material.private_key_pem();
  // The pair already in place is not matched again; a new one must match before it can replace
  // anything.
  if (!unchanged) {
    auto matches = key_matches_certificate(adapter, host, material);
    if (!matches) return core::Err{std::move(matches).error()};
    if (!*matches) return core::Err{SslOpError(SslOpError::KeyMismatch{})};
  }
  // Runs for unchanged material too, since the expiry is the result, and before the write, so a
  // certificate whose end date cannot be read replaces nothing.
  auto expiry = certificate_expiry(adapter, host, material);
  if (!expiry) return expiry;
  // A suspended site gets its material and keeps its vhost, which names
  // none: nothing is rendered for it, so where its document root leads now
  // does not matter. A live site's root must resolve before anything is
  // written.
  std::optional<sites::SitePaths> site;
  if (sites::is_suspended_vhost(*owned)) {
    // nginx -t opens the logs the suspended vhost names.
    auto logs = host.create_site_log_directory(input.account);
    if (!logs) return core::Err{SslOpError::from_sites(logs.error())};
  } else {
    auto resolved = sites::resolved_site_paths(host, input.account, input.domain);
    if (!resolved) return core::Err{SslOpError::from_sites(resolved.error())};
    site = std::move(resolved).value();
  }
  // Unchanged material skips just this write. If an earlier install wrote the pair and then failed
  // on the vhost, repeating it goes on to the vhost below.
  if (!unchanged) {
    auto written = write_material(adapter, host, paths, material, placeholder);
    if (!written) return core::Err{std::move(written).error()};
  }
  // Installed material is never a placeholder (a generation's marker went
  // in with its pair).
  if (!placeholder) {
    // Done even for unchanged material: installing the very pair that was generated makes it an
    // installed one, and generate_self_signed then answers AlreadyInstalled instead of replacing
    // it.
    auto unmarked = host.remove_self_signed_marker(self_signed_marker_path(paths));
    if (!unmarked) return core::Err{std::move(unmarked).error()};
  }
  // Read again: the material write waited for nginx, and a suspension that
  // landed meanwhile must not be undone by the vhost written below.
  auto current = owned_vhost(host, input);
  if (!current) return core::Err{std::move(current).error()};
  // The material stays on disk and the install counts as a success, although the suspended vhost
  // does not name it.
  if (sites::is_suspended_vhost(*current)) return expiry;
  // Empty only when the first read found the site suspended and the second finds it live, so its
  // root is resolved now.
  if (!site) {
    auto resolved = sites::resolved_site_paths(host, input.account, input.domain);
    if (!resolved) return core::Err{SslOpError::from_sites(resolved.error())};
    site = std::move(resolved).value();
  }
  // The request is const and may name no certificate; the copy carries the paths just installed
  // into the rendering.
  CreateSiteInput with_tls = input;
  with_tls.certificate = paths;
  auto text = sites::render_live_vhost(host, adapter, with_tls, *site);
  if (!text) return core::Err{SslOpError::from_sites(text.error())};
  // Compared with the second read, so a vhost that already names this certificate and these
  // aliases causes no write.
  if (*text == *current) return expiry;
  auto vhost = sites::write_named_vhost(host, adapter, input.account, site->vhost.string(), *text, names);
  if (!vhost) return core::Err{SslOpError::from_sites(vhost.error())};
  return expiry;
}

}  // namespace detail

SslResult<std::int64_t> install_certificate(const DistroAdapter& adapter, SslHost& host,
                                            const CreateSiteInput& input,
                                            const CertificateMaterial& material) {
  // The vhost written serves the request's aliases: they are held and
  // proved free before any material is written.
  const std::vector<std::string> names = sites::site_names(input);
  // The guard lives until the function returns, so the locks cover the checks and each write in
  // install_locked.
  sites::DomainLockGuard names_lock(names);
  auto checked = detail::owned_vhost_names_free(host, input, names);
  if (!checked) return core::Err{std::move(checked).error()};
  return detail::install_locked(adapter, host, input, material, names);
}

SslResult<void> write_material(const DistroAdapter& adapter, SslHost& host,
                               const SiteCertificate& paths, const CertificateMaterial& material,
                               bool placeholder) {
  // Expects ownership and the key match to be settled already, as install_locked does. The nginx
  // commands go along so that the host can validate and reload as part of the write.
  return host.write_material(paths, material, sites::nginx_validate(adapter),
                             sites::nginx_reload(adapter), placeholder);
}

}  // namespace qorin::ops::ssl
