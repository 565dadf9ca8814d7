/*
 * Derives a site's paths from the account and domain strings alone, so equal inputs give equal
 * paths. The vhost and certificate paths depend on the domain only: two accounts using one domain
 * would share them.
 */
#include "ops/sites/model/site_paths.hpp"

#include <string>

#include "core/paths.hpp"
#include "ops/sites/model/site_certificate.hpp"

namespace qorin::ops::sites {

using core::agent_paths::AgentPaths;

SitePaths SitePaths::for_site(const core::validation::AccountName& account,
                              const core::validation::Domain& domain) {
  SitePaths p;
  p.document_root = std::filesystem::path(AgentPaths::kHomeRoot) / account.str() /
                    document_root_in_home(domain);
  p.log_directory = AgentPaths::account_site_log_dir(account);
  // Suffixes join the name as strings, since `/` would make them a separate path component.
  p.access_log = p.log_directory / (domain.str() + std::string(kAccessLogSuffix));
  p.error_log = p.log_directory / (domain.str() + std::string(kErrorLogSuffix));
  p.vhost = std::filesystem::path(kVhostDirectory) / (domain.str() + std::string(kVhostSuffix));
  return p;
}

// Must stay relative: for_site appends it to the home, which an absolute right operand would
// replace.
std::filesystem::path SitePaths::document_root_in_home(const core::validation::Domain& domain) {
  return std::filesystem::path("sites") / domain.str();
}

SiteCertificate SiteCertificate::for_domain(const core::validation::Domain& domain) {
  std::filesystem::path dir = std::filesystem::path("/etc/qorin/certificates") / domain.str();
  return SiteCertificate{dir / "fullchain.pem", dir / "privkey.pem"};
}

}  // namespace qorin::ops::sites
