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

// A new site of the domain whose certificate the FTPS daemon presents
// (`ftps_domain`, lower case) is refused: that material is the host's.
std::optional<v1::AgentError> ftps_name_refusal(const ops::sites::CreateSiteInput& input,
                                                const std::optional<std::string>& ftps_domain);

core::Result<std::vector<ops::php::PhpOverride>, v1::AgentError> validated_overrides(
    const google::protobuf::RepeatedPtrField<v1::PhpSetting>& settings);

}  // namespace qorin::agent::services
