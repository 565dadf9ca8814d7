// Steps the certificate operations share and callers outside the area do
// not use.
#pragma once

#include <string>

#include "ops/ssl/ssl_operations.hpp"

namespace qorin::ops::ssl::detail {

// The site's vhost when it carries the account's ownership marker;
// SiteNotFound with the domain otherwise.
SslResult<std::string> owned_vhost(SslHost& host, const CreateSiteInput& input);

// install_certificate without taking the domain's lock: the caller holds it.
SslResult<std::int64_t> install_locked(const DistroAdapter& adapter, SslHost& host,
                                       const CreateSiteInput& input,
                                       const CertificateMaterial& material);

// remove_material without taking the domain's lock.
SslResult<void> remove_material_locked(const DistroAdapter& adapter, SslHost& host,
                                       const SiteCertificate& paths);

}  // namespace qorin::ops::ssl::detail
