/*
 * Removes a site's certificate material in three situations: on request while the site lives on,
 * after the site is deleted, and before a new site takes over the name. The removals meet in
 * remove_material_locked, which adds the adapter's nginx validate and reload commands.
 * remove_certificate, purge_certificate and delete_site_with_certificate take the domain lock
 * first and hold it until they return. A failed purge is only logged, while the other routes hand
 * the error to their caller.
 */
#include "core/log.hpp"
#include "ops/sites/delete_site.hpp"
#include "ops/sites/domain_lock.hpp"
#include "ops/sites/render_vhost.hpp"
#include "ops/sites/resolved_site_paths.hpp"
#include "ops/sites/site_commands.hpp"
#include "ops/sites/site_names.hpp"
#include "ops/sites/site_operations.hpp"
#include "ops/ssl/owned_site.hpp"

namespace qorin::ops::ssl {
namespace {

constexpr std::string_view kTarget = "qorin_ops::ssl::purge_certificate";

}  // namespace

namespace detail {

SslResult<void> remove_material_locked(const DistroAdapter& adapter, SslHost& host,
                                       const SiteCertificate& paths) {
  return host.remove_material(paths, sites::nginx_validate(adapter), sites::nginx_reload(adapter));
}

}  // namespace detail

SslResult<void> remove_certificate(const DistroAdapter& adapter, SslHost& host,
                                   const CreateSiteInput& input) {
  // The vhost written serves the request's aliases: they are held and
  // proved free before anything changes.
  const std::vector<std::string> names = sites::site_names(input);
  // The same list is locked, proved free and later passed to write_named_vhost, so the three steps
  // cannot disagree about the names.
  sites::DomainLockGuard names_lock(names);
  auto current = detail::owned_vhost_names_free(host, input, names);
  if (!current) return core::Err{std::move(current).error()};
  const SiteCertificate paths = SiteCertificate::for_domain(input.domain);
  auto certificate = host.read_material(paths.certificate);
  if (!certificate) return core::Err{std::move(certificate).error()};
  auto key = host.read_material(paths.private_key);
  if (!key) return core::Err{std::move(key).error()};
  // Only the absence of both files means there is no certificate. If an earlier removal left just
  // the key, this call still goes on and clears it.
  if (!certificate->has_value() && !key->has_value()) {
    return core::Err{SslOpError(SslOpError::NoCertificate{input.domain.str()})};
  }
  // A suspended vhost names no material: it stays as it is, whatever the
  // request's aliases and wherever the document root leads now.
  if (!sites::is_suspended_vhost(*current)) {
    auto site = sites::resolved_site_paths(host, input.account, input.domain);
    if (!site) return core::Err{SslOpError::from_sites(site.error())};
    // The vhost stops naming the material before the material goes, so
    // nginx never sees a vhost whose files are missing.
    CreateSiteInput plain = input;
    // Working on a copy without the certificate renders the vhost in its plain form and leaves the
    // caller's request untouched.
    plain.certificate.reset();
    auto text = sites::render_live_vhost(host, adapter, plain, *site);
    if (!text) return core::Err{SslOpError::from_sites(text.error())};
    // Equal text means the vhost already names no material, for example when an earlier call
    // rewrote it but then failed to remove the files; the write is skipped and the removal still
    // follows.
    if (*text != *current) {
      auto written =
          sites::write_named_vhost(host, adapter, input.account, site->vhost.string(), *text, names);
      if (!written) return core::Err{SslOpError::from_sites(written.error())};
    }
  }
  return detail::remove_material_locked(adapter, host, paths);
}

SslResult<void> remove_material(const DistroAdapter& adapter, SslHost& host,
                                const SiteCertificate& paths) {
  // Takes no domain lock and leaves the vhost alone, so a caller that needs either must see to it
  // beforehand.
  return detail::remove_material_locked(adapter, host, paths);
}

namespace {

// Returns nothing because in delete_site_with_certificate the site is already gone by now, and a
// failure here could not bring it back.
void purge_locked(SslHost& host, const DistroAdapter& adapter,
                  const core::validation::Domain& domain) {
  auto removed = detail::remove_material_locked(adapter, host, SiteCertificate::for_domain(domain));
  if (!removed) {
    log::warn(kTarget,
              "the certificate material of a deleted site could not be removed; a private key for "
              "a site that no longer exists is still on disk",
              {{"domain", domain.str()}, {"reason", removed.error().message()}});
  }
}

}  // namespace

void purge_certificate(SslHost& host, const DistroAdapter& adapter,
                       const core::validation::Domain& domain) {
  // The lock is taken here and not in purge_locked, so delete_site_with_certificate can call that
  // function under the lock it already holds.
  sites::DomainLockGuard domain_lock(domain.str());
  purge_locked(host, adapter, domain);
}

sites::SitesResult<sites::CreatedSite> create_site_without_leftovers(
    SslHost& host, php::PhpHost& php_host, const DistroAdapter& adapter,
    const CreateSiteInput& input, std::uint32_t max_children,
    const std::vector<php::PhpOverride>& overrides) {
  // Passed to create_site as its last argument instead of being run first, so create_site decides
  // when leftovers are cleared. An error tells it that old material is still in place.
  const auto clear = [&]() -> sites::SitesResult<void> {
    const SiteCertificate paths = SiteCertificate::for_domain(input.domain);
    const std::filesystem::path directory = paths.private_key.parent_path();
    const auto refused = [&](const std::string& reason) {
      return core::Err{sites::SitesOpError(sites::SitesOpError::Write{
          "the certificate material of an earlier site named " + input.domain.str() +
          " is still in " + directory.string() + " and could not be removed: " + reason})};
    };
    bool leftover = false;
    // Any one of the three counts as a leftover, even a marker on its own. A file that cannot be
    // read refuses the creation, since its presence would remain unknown.
    for (const auto& path : {paths.private_key, paths.certificate, self_signed_marker_path(paths)}) {
      auto found = host.read_material(path);
      if (!found) return refused(found.error().message());
      leftover = leftover || found->has_value();
    }
    if (!leftover) return core::Unit{};
    auto removed = detail::remove_material_locked(adapter, host, paths);
    if (!removed) return refused(removed.error().message());
    log::info(kTarget, "the certificate material an earlier site of this name left behind was removed",
              {{"domain", input.domain.str()}});
    return core::Unit{};
  };
  return sites::create_site(host, php_host, adapter, input, max_children, overrides, clear);
}

sites::SitesResult<void> delete_site_with_certificate(
    SslHost& host, php::PhpHost& php_host, const DistroAdapter& adapter,
    const core::validation::AccountName& account, const core::validation::Domain& domain,
    const std::optional<core::validation::PhpVersion>& retired) {
  // One hold over both: an installation waiting for the domain must find
  // the site gone, never write material after the purge or a vhost after
  // the removal.
  sites::DomainLockGuard domain_lock(domain.str());
  auto deleted = sites::detail::delete_site_locked(host, php_host, adapter,
                                                   sites::SiteIdentity{account, domain}, retired);
  // If the deletion fails, the material stays, because the site may still be served with it.
  if (!deleted) return deleted;
  purge_locked(host, adapter, domain);
  // Success is reported even when the purge only logged a warning, since the site itself has been
  // deleted.
  return core::Unit{};
}

}  // namespace qorin::ops::ssl
