// Steps the certificate operations share and callers outside the area do
// not use.
#pragma once

#include <string>
#include <vector>

#include "ops/ssl/ssl_operations.hpp"

namespace qorin::ops::ssl::detail {

// The site's vhost when it carries the account's ownership marker;
// SiteNotFound with the domain otherwise.
SslResult<std::string> owned_vhost(SslHost& host, const CreateSiteInput& input);

// NameTaken with the first of `names` (the request's domain and aliases)
// that another site's vhost lists. The caller holds the locks of the names.
SslResult<void> names_free(SslHost& host, const CreateSiteInput& input,
                           const std::vector<std::string>& names);

// owned_vhost, then names_free: the checks an operation makes before it
// changes a site's certificate. The caller holds the locks of the names.
SslResult<std::string> owned_vhost_names_free(SslHost& host, const CreateSiteInput& input,
                                              const std::vector<std::string>& names);

// install_certificate without taking the locks of the site's names nor
// proving them free: the caller did both. `placeholder` writes the
// placeholder marker with the pair, in the same switch; otherwise any
// marker goes.
SslResult<std::int64_t> install_locked(const DistroAdapter& adapter, SslHost& host,
                                       const CreateSiteInput& input,
                                       const CertificateMaterial& material,
                                       const std::vector<std::string>& names,
                                       bool placeholder = false);

// remove_material without taking the domain's lock.
SslResult<void> remove_material_locked(const DistroAdapter& adapter, SslHost& host,
                                       const SiteCertificate& paths);

}  // namespace qorin::ops::ssl::detail
