/*
 * Reads a domain's certificate, then its key, then the self-signed marker, and stops at the first
 * one of the pair that is absent, returning a state that holds just the paths.
 */
#include "ops/ssl/certificate_state.hpp"

#include "core/text/utf8.hpp"

namespace qorin::ops::ssl {

SslResult<CertificateState> certificate_state(SslHost& host,
                                              const core::validation::Domain& domain) {
  const SiteCertificate paths = SiteCertificate::for_domain(domain);
  CertificateState state;
  state.certificate_path = core::text::utf8_lossy(paths.certificate.string());
  state.key_path = core::text::utf8_lossy(paths.private_key.string());
  auto certificate = host.read_material(paths.certificate);
  if (!certificate) return core::Err{std::move(certificate).error()};
  // The key is not read in this case, so an unreadable key goes unreported while the certificate
  // is absent.
  if (!certificate->has_value()) return state;
  auto key = host.read_material(paths.private_key);
  if (!key) return core::Err{std::move(key).error()};
  if (!key->has_value()) return state;
  state.present = true;
  auto marker = host.read_material(self_signed_marker_path(paths));
  if (!marker) return core::Err{std::move(marker).error()};
  // The marker's existence decides; its content is ignored.
  state.self_signed = marker->has_value();
  return state;
}

}  // namespace qorin::ops::ssl
