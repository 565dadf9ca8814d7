#include "agent/services/sites/site_validation.hpp"

#include <string>

#include "agent/rpc/envelope.hpp"
#include "agent/services/wire/validated_account.hpp"
#include "ops/sites/model/site_paths.hpp"

namespace qorin::agent::services {
namespace {

using core::Err;
using core::validation::Domain;
using core::validation::PhpVersion;
using core::validation::Upstream;
using ops::sites::SiteBackend;

v1::AgentError invalid(std::string message) {
  return rpc::make_agent_error(rpc::AgentErrorCode::InvalidArgument, std::move(message), "");
}

}  // namespace

core::Result<ops::sites::SiteIdentity, v1::AgentError> validated_identity(std::string_view account,
                                                                          std::string_view domain) {
  auto name = validated_account(account);
  if (!name) return Err{std::move(name).error()};
  // Refused here rather than by a failed write once half the site is made.
  if (domain.size() > ops::sites::kLongestSiteDomain) {
    return Err{invalid("a site's domain cannot exceed " +
                       std::to_string(ops::sites::kLongestSiteDomain) +
                       " characters: the host names the site's files after it (`<domain>" +
                       std::string(ops::sites::kAccessLogSuffix) + "`) and a file name holds at most " +
                       std::to_string(ops::sites::kMaxFileNameBytes) + " bytes")};
  }
  auto parsed = Domain::parse(domain);
  if (!parsed) return Err{invalid(parsed.error().message())};
  return ops::sites::SiteIdentity{std::move(*name), std::move(*parsed)};
}

core::Result<ops::sites::CreateSiteInput, v1::AgentError> validated_site(
    std::string_view account, std::string_view domain, const v1::SiteSpec* spec) {
  auto identity = validated_identity(account, domain);
  if (!identity) return Err{std::move(identity).error()};
  if (spec == nullptr) {
    return Err{invalid("the site description is required: this rpc re-renders the vhost")};
  }
  std::vector<Domain> aliases;
  for (const std::string& alias : spec->aliases()) {
    auto parsed = Domain::parse(alias);
    if (!parsed) return Err{invalid(parsed.error().message())};
    aliases.push_back(std::move(*parsed));
  }
  SiteBackend backend{SiteBackend::Static{}};
  switch (spec->backend_type()) {
    case 1:
      break;
    case 2: {
      auto version = PhpVersion::parse(spec->php_version());
      if (!version) return Err{invalid(version.error().message())};
      backend.kind = SiteBackend::Php{std::move(*version)};
      break;
    }
    case 3: {
      auto upstream = Upstream::parse(spec->proxy_upstream());
      if (!upstream) return Err{invalid(upstream.error().message())};
      backend.kind = SiteBackend::Proxy{std::move(*upstream)};
      break;
    }
    default:
      return Err{invalid("unknown site backend type " + std::to_string(spec->backend_type()))};
  }
  std::optional<ops::sites::SiteCertificate> certificate;
  if (spec->has_certificate()) {
    certificate = ops::sites::SiteCertificate::for_domain(identity->domain);
  }
  return ops::sites::CreateSiteInput{std::move(backend), std::move(identity->account),
                                     std::move(identity->domain), std::move(aliases),
                                     std::move(certificate)};
}

core::Result<std::vector<ops::php::PhpOverride>, v1::AgentError> validated_overrides(
    const google::protobuf::RepeatedPtrField<v1::PhpSetting>& settings) {
  std::vector<ops::php::PhpOverride> overrides;
  for (const auto& setting : settings) {
    auto parsed = ops::php::PhpOverride::parse(setting.name(), setting.value());
    if (!parsed) return Err{invalid(parsed.error().message())};
    overrides.push_back(std::move(*parsed));
  }
  return overrides;
}

}  // namespace qorin::agent::services
