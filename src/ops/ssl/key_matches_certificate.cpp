/*
 * Asks openssl for the public key of the certificate and for that of the private key, then
 * compares the two PEM texts, so no key is parsed here.
 */
#include "core/text/white_space.hpp"
#include "ops/ssl/ssl_operations.hpp"

namespace qorin::ops::ssl {

SslResult<bool> key_matches_certificate(const DistroAdapter& adapter, SslHost& host,
                                        const CertificateMaterial& material) {
  const std::string openssl(adapter.openssl_binary());
  // openssl x509 reads only the first certificate of a chain, so the site's own has to come before
  // the intermediates.
  auto from_certificate =
      host.run_with_certificate(openssl, {"x509", "-noout", "-pubkey"}, material.certificate_pem());
  if (!from_certificate) return core::Err{std::move(from_certificate).error()};
  if (from_certificate->exit_status != 0) {
    return core::Err{SslOpError(SslOpError::CertificateUnparsable{from_certificate->stderr})};
  }
  // "pass:" is an empty pass phrase: an encrypted key fails here instead of
  // waiting for one.
  auto from_key = host.run_with_private_key(openssl, {"pkey", "-pubout", "-passin", "pass:"},
                                            material.private_key_pem());
  if (!from_key) return core::Err{std::move(from_key).error()};
  if (!from_key->success) return core::Err{SslOpError(SslOpError::KeyUnparsable{})};
  // A mismatch is a successful false; an error means the comparison was never reached.
  return core::text::trim(from_certificate->stdout) == core::text::trim(from_key->stdout);
}

}  // namespace qorin::ops::ssl
