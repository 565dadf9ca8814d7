/*
 * Turns the raw fields of a site request into checked values, or into the refusal of the first
 * check that fails. validated_site builds on validated_identity and yields the input that the name
 * checks then compare with names the host holds. Those comparisons take the host's names as
 * arguments; site_names_refusal is the one that reads them from the host. In the functions that
 * return an optional error, an empty result means the request passes.
 */
#include "agent/services/sites/site_validation.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent/rpc/envelope.hpp"
#include "agent/services/wire/validated_account.hpp"
#include "core/validation/ip_address.hpp"
#include "ops/ftps/presented_certificate.hpp"
#include "ops/php/php_op_error.hpp"
#include "ops/php/write_pool.hpp"
#include "ops/sites/host_own_names.hpp"
#include "ops/sites/model/alias_bounds.hpp"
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

// True for a label made only of decimal digits, or of hex digits after `0x`. `127` and `0x7f` are
// numbers; `7f` is not, because without the prefix its f fails the decimal test. Only lower-case
// letters are matched, so the label has to be in lower case already.
bool is_number_label(std::string_view label) {
  if (label.size() > 2 && label[0] == '0' && label[1] == 'x') {
    return label.find_first_not_of("0123456789abcdef", 2) == std::string_view::npos;
  }
  return !label.empty() && label.find_first_not_of("0123456789") == std::string_view::npos;
}

// Names that reach the host itself rather than a tenant's site: a site
// holding one would answer requests made to the host's own address or
// name. Browsers read a name whose last label is a number (127.1, 10.0.0.5,
// 0x7f.1) as an IPv4 address and send that address as the Host.
std::string ip_address_refusal(std::string_view text) {
  return "`" + std::string(text) + "` is an IP address, not a domain: a site cannot take "
         "the host's own addresses";
}

// An IPv6 literal (bare or in brackets) is no domain either; said so rather
// than as a character a domain cannot hold.
std::optional<std::string> ipv6_literal(std::string_view text) {
  // Brackets are dropped for the parse only: `[::1]` is tested as `::1`, while the refusal quotes
  // the text as it was sent.
  std::string_view inner = text;
  if (inner.size() > 2 && inner.front() == '[' && inner.back() == ']') {
    inner = inner.substr(1, inner.size() - 2);
  }
  if (inner.find(':') == std::string_view::npos || !core::validation::IpAddress::parse(inner)) {
    return std::nullopt;
  }
  return ip_address_refusal(text);
}

std::optional<std::string> host_own_name(const Domain& name) {
  const std::string_view text = name.as_str();
  const std::size_t dot = text.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? text : text.substr(dot + 1);
  if (is_number_label(last)) return ip_address_refusal(name.as_str());
  if (last == "localhost") {
    return "`" + name.str() + "` names the host itself and cannot be a site's domain or alias";
  }
  return std::nullopt;
}

}  // namespace

// Checks the account, then the length of the domain text as sent, then the domain's syntax.
// delete_site and tail_site_log need no more than this; validated_site adds the checks of the
// description.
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
  // Looks at the raw text, before Domain::parse can refuse its colons or brackets with a less
  // fitting message. It also comes ahead of the account check, so an IPv6 domain is what gets
  // reported when both are wrong.
  if (auto literal = ipv6_literal(domain)) return Err{invalid(std::move(*literal))};
  auto identity = validated_identity(account, domain);
  if (!identity) return Err{std::move(identity).error()};
  // A missing description is reported only after the account and domain have passed. From here on
  // spec can be dereferenced.
  if (spec == nullptr) {
    return Err{invalid("the site description is required: this rpc re-renders the vhost")};
  }
  if (auto own = host_own_name(identity->domain)) return Err{invalid(std::move(*own))};
  // Bounded before anything is parsed or rendered; see alias_bounds.hpp.
  using ops::sites::kMaxSiteAliasBytes;
  using ops::sites::kMaxSiteAliases;
  // Protobuf gives the count as a signed int that is never negative, so the cast only matches the
  // type of the limit.
  if (static_cast<std::size_t>(spec->aliases_size()) > kMaxSiteAliases) {
    return Err{invalid("a site can have at most " + std::to_string(kMaxSiteAliases) +
                       " aliases; this request names " + std::to_string(spec->aliases_size()))};
  }
  // Counts the bytes as sent, repeated aliases included, since duplicates are found only after the
  // parse.
  std::size_t alias_bytes = 0;
  for (const std::string& alias : spec->aliases()) alias_bytes += alias.size();
  if (alias_bytes > kMaxSiteAliasBytes) {
    return Err{invalid("a site's aliases can hold at most " + std::to_string(kMaxSiteAliasBytes) +
                       " bytes together; these hold " + std::to_string(alias_bytes))};
  }
  std::vector<Domain> aliases;
  // Starts with the domain itself, so an alias equal to it counts as a repeat. The set holds views
  // rather than copies: the domain and the parsed aliases must stay where they are for as long as
  // it is used.
  std::set<std::string_view> seen{identity->domain.as_str()};
  for (const std::string& alias : spec->aliases()) {
    if (auto literal = ipv6_literal(alias)) return Err{invalid(std::move(*literal))};
    auto parsed = Domain::parse(alias);
    if (!parsed) return Err{invalid(parsed.error().message())};
    if (auto own = host_own_name(*parsed)) return Err{invalid(std::move(*own))};
    aliases.push_back(std::move(*parsed));
  }
  // Names compare in lower case, as nginx compares them.
  for (const Domain& alias : aliases) {
    // Done in a second pass because the views point into the elements of aliases, which could move
    // while the parse loop is still growing the vector. With domain a.com and aliases b.com,
    // b.com, the first b.com is inserted, the second is not, and the request is refused.
    if (!seen.insert(alias.as_str()).second) {
      return Err{invalid("`" + alias.str() + "` is named twice among the site's domain and "
                         "aliases; each name can be listed once")};
    }
  }
  // Static stands unless the type picks another backend. The PHP version is parsed only for type 2
  // and the upstream only for type 3, so a value sent for a backend that is not chosen is ignored,
  // even a malformed one.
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
    // A number field left unset reads as 0 and ends here too, so a request has to name its
    // backend.
    default:
      return Err{invalid("unknown site backend type " + std::to_string(spec->backend_type()))};
  }
  std::optional<ops::sites::SiteCertificate> certificate;
  // The field serves as a flag: the certificate is derived from the domain, and the field's
  // content is not read. This must happen before the domain is moved into the result.
  if (spec->has_certificate()) {
    certificate = ops::sites::SiteCertificate::for_domain(identity->domain);
  }
  return ops::sites::CreateSiteInput{std::move(backend), std::move(identity->account),
                                     std::move(identity->domain), std::move(aliases),
                                     std::move(certificate)};
}

std::optional<v1::AgentError> host_name_refusal(const ops::sites::CreateSiteInput& input,
                                                const std::set<std::string>& own) {
  // Pointers avoid copying the names and stay valid because input outlives them. The domain comes
  // first, so it is the name reported when an alias matches as well.
  std::vector<const Domain*> names{&input.domain};
  for (const Domain& alias : input.aliases) names.push_back(&alias);
  for (const Domain* name : names) {
    if (!own.contains(name->str())) continue;
    return invalid("`" + name->str() + "` is one of the host's own names (its host name or a "
                   "name /etc/hosts gives the host) and cannot be a site's domain or alias");
  }
  return std::nullopt;
}

std::optional<v1::AgentError> ftps_name_refusal(const ops::sites::CreateSiteInput& input,
                                                const std::optional<std::string>& ftps_domain,
                                                bool new_site) {
  if (!ftps_domain) return std::nullopt;
  if (new_site && *ftps_domain == input.domain.str()) {
    return invalid("`" + input.domain.str() + "` is the name the host's FTPS service presents its "
                   "certificate for; that certificate is the host's and the name cannot be a "
                   "site's domain");
  }
  // Not tied to new_site: an update sends the alias list again and could add the name then.
  for (const Domain& alias : input.aliases) {
    if (alias.str() != *ftps_domain) continue;
    return invalid("`" + alias.str() + "` is the name the host's FTPS service presents its "
                   "certificate for; that certificate is the host's and the name cannot be a "
                   "site's alias");
  }
  return std::nullopt;
}

std::optional<v1::AgentError> site_names_refusal(const ops::sites::CreateSiteInput& input,
                                                 bool new_site) {
  // The first refusal ends the check, so the FTPS domain is read only when no name belongs to the
  // host.
  if (auto own = host_name_refusal(input, ops::sites::read_host_own_names())) return own;
  return ftps_name_refusal(input, ops::ftps::read_held_ftps_domain(), new_site);
}

std::optional<v1::AgentError> ftps_material_refusal(const core::validation::Domain& domain,
                                                    const std::optional<std::string>& ftps_domain) {
  if (!ftps_domain || *ftps_domain != domain.str()) return std::nullopt;
  // Rejected rather than InvalidArgument: the request is well formed, and the same request can
  // pass once FTPS no longer holds the name.
  return rpc::make_agent_error(
      rpc::AgentErrorCode::Rejected,
      "the certificate of `" + domain.str() + "` is the one the host's FTPS service presents; it "
      "stays while FTPS uses it: enable FTPS on another name or disable it first",
      "");
}

// All or nothing: the first setting that does not parse refuses the whole list. The accepted
// settings keep their order, and an empty list passes as an empty vector.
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

std::optional<v1::AgentError> worker_budget_refusal(bool php, std::uint32_t max_children) {
  // A budget equal to kMaxWorkers still passes. The error object is built only for its text, so
  // the wording comes from PhpOpError and not from a second copy here.
  if (!php || max_children <= ops::php::kMaxWorkers) return std::nullopt;
  return invalid(ops::php::PhpOpError(ops::php::PhpOpError::WorkerConnections{max_children, ops::php::kMaxWorkers})
                     .message());
}

}  // namespace qorin::agent::services
