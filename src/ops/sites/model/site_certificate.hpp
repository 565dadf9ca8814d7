// Where a site's certificate and key live. Only named here: the vhost refers
// to them; the certificate operations write and remove them.
#pragma once

#include <filesystem>

#include "core/validation/web.hpp"

namespace qorin::ops::sites {

struct SiteCertificate {
  std::filesystem::path certificate;  // /etc/qorin/certificates/<domain>/fullchain.pem
  std::filesystem::path private_key;  // /etc/qorin/certificates/<domain>/privkey.pem

  static SiteCertificate for_domain(const core::validation::Domain& domain);
  bool operator==(const SiteCertificate&) const = default;
};

}  // namespace qorin::ops::sites
