// The Sites service's checks of request fields. Each failure is an
// AgentError with code 1, the named text as message and an empty detail;
// nothing on the host is touched before they pass.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/v1/common.pb.h"
#include "core/result.hpp"
#include "ops/php/model/php_override.hpp"
#include "ops/sites/model/create_site_input.hpp"

namespace qorin::agent::services {

core::Result<ops::sites::SiteIdentity, v1::AgentError> validated_identity(std::string_view account,
                                                                          std::string_view domain);

// `spec` is the request's description of the site, absent when the request
// did not carry one.
core::Result<ops::sites::CreateSiteInput, v1::AgentError> validated_site(
    std::string_view account, std::string_view domain, const v1::SiteSpec* spec);

// A site that would serve one of `own` (the host's own names, lower case:
// ops::sites::read_host_own_names) is refused as the IP addresses and
// localhost are: a page of the account's would answer the host's requests
// to itself.
std::optional<v1::AgentError> host_name_refusal(const ops::sites::CreateSiteInput& input,
                                                const std::set<std::string>& own);

// The domain whose certificate the FTPS daemon presents (`ftps_domain`,
// lower case) is the host's: refused as any site's alias (a certificate
// for it would carry the FTPS service's name), and as the domain of a new
// site (`new_site`), whose installation would put the tenant's key behind
// port 21. The site that already holds it keeps it, so its material can
// be renewed.
std::optional<v1::AgentError> ftps_name_refusal(const ops::sites::CreateSiteInput& input,
                                                const std::optional<std::string>& ftps_domain,
                                                bool new_site = true);

// host_name_refusal with the host's own names read now, then
// ftps_name_refusal with the FTPS daemon's domain read now: the check of
// every request that writes a site's names.
std::optional<v1::AgentError> site_names_refusal(const ops::sites::CreateSiteInput& input,
                                                 bool new_site);

// The refusal of a request that would remove the certificate material the
// FTPS daemon presents (`ftps_domain`), which no site operation may do
// while the daemon uses it.
std::optional<v1::AgentError> ftps_material_refusal(const core::validation::Domain& domain,
                                                    const std::optional<std::string>& ftps_domain);

core::Result<std::vector<ops::php::PhpOverride>, v1::AgentError> validated_overrides(
    const google::protobuf::RepeatedPtrField<v1::PhpSetting>& settings);

// The refusal of a PHP worker budget above what a database user of the
// account is assured connections for (the pool write refuses it too, but
// only after the site's directory is made): nothing for a site without
// PHP, which has no pool.
std::optional<v1::AgentError> worker_budget_refusal(bool php, std::uint32_t max_children);

}  // namespace qorin::agent::services
