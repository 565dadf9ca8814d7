// Small builders of validated site values for the site tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ops/sites/model/create_site_input.hpp"
#include "ops/sites/model/site_paths.hpp"

namespace qorin::test {

// Unwraps the parse result without checking it, so pass only names the validator accepts; a test
// of rejected names has to call parse itself.
inline core::validation::AccountName account(const std::string& name) {
  return core::validation::AccountName::parse(name).value();
}
inline core::validation::Domain domain(const std::string& name) {
  return core::validation::Domain::parse(name).value();
}
inline ops::sites::SiteBackend static_backend() { return {ops::sites::SiteBackend::Static{}}; }
// The version goes through the same parser as real input, so it must be in a form PhpVersion
// accepts.
inline ops::sites::SiteBackend php_backend(const std::string& version) {
  return {ops::sites::SiteBackend::Php{core::validation::PhpVersion::parse(version).value()}};
}
inline ops::sites::SiteBackend proxy_backend(const std::string& upstream) {
  return {ops::sites::SiteBackend::Proxy{core::validation::Upstream::parse(upstream).value()}};
}

// With the defaults, the site has no aliases and no certificate; each alias is parsed as a domain
// and kept in the order given, duplicates included.
inline ops::sites::CreateSiteInput site(const std::string& acct, const std::string& name,
                                        ops::sites::SiteBackend backend,
                                        const std::vector<std::string>& aliases = {},
                                        bool certificate = false) {
  ops::sites::CreateSiteInput in{std::move(backend), account(acct), domain(name), {}, std::nullopt};
  for (const auto& a : aliases) in.aliases.push_back(domain(a));
  // Derived from the main domain alone, so aliases do not affect which certificate is named.
  if (certificate) in.certificate = ops::sites::SiteCertificate::for_domain(in.domain);
  return in;
}

// Only the account and domain matter here: two inputs differing in backend, aliases or certificate
// get their paths from the same arguments.
inline ops::sites::SitePaths paths_of(const ops::sites::CreateSiteInput& in) {
  return ops::sites::SitePaths::for_site(in.account, in.domain);
}

}  // namespace qorin::test
