// What material a domain has: whether its certificate and key are both in
// place, and whether they are a generated placeholder. The FTPS side
// presents that certificate; nothing here changes the disk.
#pragma once

#include "core/validation/web.hpp"
#include "ops/ssl/model/certificate_state.hpp"
#include "ops/ssl/ssl_host.hpp"

namespace qorin::ops::ssl {

// A file that exists but cannot be read as UTF-8 text is an error
// (WriteMaterial "could not read <path>"), never an absent file. The marker
// is only read when both files exist. The paths are filled in every case.
SslResult<CertificateState> certificate_state(SslHost& host,
                                              const core::validation::Domain& domain);

}  // namespace qorin::ops::ssl
