/*
 * Places the self-signed marker in the same directory as the certificate.
 */
#include "ops/ssl/ssl_host.hpp"

namespace qorin::ops::ssl {

std::filesystem::path self_signed_marker_path(const SiteCertificate& paths) {
  return paths.certificate.parent_path() / "self-signed.marker";
}

}  // namespace qorin::ops::ssl
