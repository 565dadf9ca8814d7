// The certificate operations. Each runs on the blocking pool for one
// request, works only through the SslHost, and returns its result or an
// SslOpError.
//
// Material is proved with openssl before anything is written: a key that
// does not match its certificate would make `nginx -t` refuse every later
// change on the host, and a customer's key cannot be made again. The pair is
// written as one transactional set validated by nginx, and the vhost that
// names it changes in a second transactional write.
//
// Install, generate and remove first read the site's vhost: one that does
// not exist or lacks the requesting account's ownership marker answers
// SiteNotFound and nothing is read, run or written, so an account learns
// nothing about another account's material and cannot change it. Each then
// holds the domain's lock (the one site creation takes) from its first read
// to its last write: a generation that found a placeholder cannot install
// over a certificate an installation put in place meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "distro/adapter/distro_adapter.hpp"
#include "ops/php/model/php_override.hpp"
#include "ops/php/php_host.hpp"
#include "ops/sites/model/created_site.hpp"
#include "ops/sites/model/create_site_input.hpp"
#include "ops/sites/sites_op_error.hpp"
#include "ops/ssl/ssl_host.hpp"

namespace qorin::ops::ssl {

using distro::adapter::DistroAdapter;
using sites::CreateSiteInput;

// Installs the material and switches the vhost to HTTPS (a suspended site
// keeps its vhost); returns the certificate's expiry in Unix seconds. The
// same material again runs no key check and writes nothing, but still
// removes a placeholder marker.
SslResult<std::int64_t> install_certificate(const DistroAdapter& adapter, SslHost& host,
                                            const CreateSiteInput& input,
                                            const CertificateMaterial& material);

// True when the certificate's public key is the key's. A certificate
// openssl cannot read is CertificateUnparsable with openssl's standard
// error; a key it cannot read (an encrypted one included: the pass phrase
// is empty, never asked for) is KeyUnparsable, with no text.
SslResult<bool> key_matches_certificate(const DistroAdapter& adapter, SslHost& host,
                                        const CertificateMaterial& material);

// The certificate's notAfter in Unix seconds. Output that is not exactly
// "notAfter=Mon D HH:MM:SS YYYY GMT" is ExpiryUnreadable.
SslResult<std::int64_t> certificate_expiry(const DistroAdapter& adapter, SslHost& host,
                                           const CertificateMaterial& material);

// Days from 1970-01-01 to the proleptic Gregorian date; nothing when the
// date does not exist.
std::optional<std::int64_t> days_from_civil(std::int64_t year, unsigned month, unsigned day);

// The host's write_material with nginx -t and the reload.
SslResult<void> write_material(const DistroAdapter& adapter, SslHost& host,
                               const SiteCertificate& paths, const CertificateMaterial& material,
                               bool placeholder = false);

// Installs a fresh placeholder unless a real certificate is in place
// (AlreadyInstalled), its marker in the same switch as the pair; returns
// its expiry.
SslResult<std::int64_t> generate_self_signed(const DistroAdapter& adapter, SslHost& host,
                                             const CreateSiteInput& input);

// From `openssl x509 -noout -subject -issuer`: true when both lines exist
// and name the same subject.
bool is_replaceable_placeholder(std::string_view subject_and_issuer);

// What openssl is asked for when a placeholder is generated for the site.
SelfSignedRequest self_signed_request(const CreateSiteInput& input);

// Switches the vhost back to plain HTTP (a suspended vhost stays), then
// removes the material. NoCertificate when neither file exists.
SslResult<void> remove_certificate(const DistroAdapter& adapter, SslHost& host,
                                   const CreateSiteInput& input);

// The host's remove_material with nginx -t and the reload.
SslResult<void> remove_material(const DistroAdapter& adapter, SslHost& host,
                                const SiteCertificate& paths);

// Removes a deleted site's material; a failure is only logged (a warning
// with `domain` and `reason`): the site is gone whatever happens here.
void purge_certificate(SslHost& host, const DistroAdapter& adapter,
                       const core::validation::Domain& domain);

// create_site that first removes the material an earlier site of the same
// domain left behind (its deletion's purge was cut short or refused), once
// no site holds the name: a new owner never gets a name while the previous
// owner's key is kept under it. Material that cannot be removed refuses the
// creation (Write, naming the directory).
sites::SitesResult<sites::CreatedSite> create_site_without_leftovers(
    SslHost& host, php::PhpHost& php_host, const DistroAdapter& adapter,
    const CreateSiteInput& input, std::uint32_t max_children,
    const std::vector<php::PhpOverride>& overrides);

// delete_site, then (only when it succeeded) purge_certificate, both under
// one hold of the domain's lock.
sites::SitesResult<void> delete_site_with_certificate(
    SslHost& host, php::PhpHost& php_host, const DistroAdapter& adapter,
    const core::validation::AccountName& account, const core::validation::Domain& domain,
    const std::optional<core::validation::PhpVersion>& retired);

}  // namespace qorin::ops::ssl
