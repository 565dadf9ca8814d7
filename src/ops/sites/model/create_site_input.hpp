// The validated description of one site, and the smaller values the site
// operations take and return. All own their strings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/validation/name.hpp"
#include "core/validation/web.hpp"
#include "ops/sites/model/site_backend.hpp"
#include "ops/sites/model/site_certificate.hpp"

namespace qorin::ops::sites {

struct CreateSiteInput {
  SiteBackend backend;
  core::validation::AccountName account;
  core::validation::Domain domain;  // the primary server name; names the site's files
  // Further server names in request order. The service refuses a request
  // that names one twice or passes the bounds of alias_bounds.hpp.
  std::vector<core::validation::Domain> aliases;
  // Present when the site has a certificate: the vhost then serves HTTPS too.
  std::optional<SiteCertificate> certificate;
  bool operator==(const CreateSiteInput&) const = default;
};

struct SiteIdentity {
  core::validation::AccountName account;
  core::validation::Domain domain;
};

struct CreatedSite {
  std::string document_root;  // the resolved document root
  std::string vhost;
  bool operator==(const CreatedSite&) const = default;
};

// One site found by the inspection of an account's sites.
struct SiteSuspensionFact {
  std::string domain;  // the vhost file's name without ".conf"
  bool suspended = false;  // the file holds exactly the suspended rendering
  bool operator==(const SiteSuspensionFact&) const = default;
};

}  // namespace qorin::ops::sites
