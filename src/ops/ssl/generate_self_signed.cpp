#include "core/text/white_space.hpp"
#include "ops/sites/domain_lock.hpp"
#include "ops/sites/site_names.hpp"
#include "ops/ssl/owned_site.hpp"

namespace qorin::ops::ssl {
namespace {

// The trimmed value of the first line that starts with `key`.
std::optional<std::string_view> field(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::text::trim(line);
    if (line.substr(0, key.size()) == key) return core::text::trim(line.substr(key.size()));
  }
  return std::nullopt;
}

}  // namespace

bool is_replaceable_placeholder(std::string_view subject_and_issuer) {
  const auto subject = field(subject_and_issuer, "subject=");
  const auto issuer = field(subject_and_issuer, "issuer=");
  return subject && issuer && *subject == *issuer;
}

SelfSignedRequest self_signed_request(const CreateSiteInput& input) {
  SelfSignedRequest request;
  // A common name holds at most 64 bytes and openssl refuses a longer one;
  // browsers read the names from the subjectAltName anyway, so a longer
  // domain's placeholder goes without one.
  constexpr std::size_t kLongestCommonName = 64;
  request.subject = input.domain.str().size() <= kLongestCommonName
                        ? "/CN=" + input.domain.str() + "/OU=qorin-self-signed"
                        : std::string("/OU=qorin-self-signed");
  request.subject_alt_name = "subjectAltName=DNS:" + input.domain.str();
  for (const auto& alias : input.aliases) request.subject_alt_name += ",DNS:" + alias.str();
  request.key_spec = "rsa:2048";
  request.days = 3650;
  return request;
}

SslResult<std::int64_t> generate_self_signed(const DistroAdapter& adapter, SslHost& host,
                                             const CreateSiteInput& input) {
  // The certificate names the request's aliases and the vhost serves them:
  // they are held and proved free before a key is generated.
  const std::vector<std::string> names = sites::site_names(input);
  sites::DomainLockGuard names_lock(names);
  // Checked before a key is generated: another account's domain costs no
  // openssl run and learns nothing about its material.
  auto checked = detail::owned_vhost_names_free(host, input, names);
  if (!checked) return core::Err{std::move(checked).error()};
  const SiteCertificate paths = SiteCertificate::for_domain(input.domain);
  const auto marker = self_signed_marker_path(paths);
  const std::string openssl(adapter.openssl_binary());
  auto current = host.read_material(paths.certificate);
  if (!current) return core::Err{std::move(current).error()};
  if (current->has_value()) {
    const auto refused = SslOpError(SslOpError::AlreadyInstalled{input.domain.str()});
    auto marked = host.read_material(marker);
    if (!marked) return core::Err{std::move(marked).error()};
    if (!marked->has_value()) return core::Err{refused};
    auto names = host.run_with_certificate(openssl, {"x509", "-noout", "-subject", "-issuer"},
                                           **current);
    if (!names) return core::Err{std::move(names).error()};
    if (names->exit_status != 0) {
      return core::Err{SslOpError(SslOpError::CertificateUnparsable{names->stderr})};
    }
    if (!is_replaceable_placeholder(names->stdout)) return core::Err{refused};
  }
  auto material = host.generate_material(openssl, self_signed_request(input));
  if (!material) return core::Err{std::move(material).error()};
  return detail::install_locked(adapter, host, input, *material, names, /*placeholder=*/true);
}

}  // namespace qorin::ops::ssl
