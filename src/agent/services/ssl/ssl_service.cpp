/*
 * Handles the three certificate requests along one path: check the fields, refuse at once through
 * done if a check fails, otherwise hand a single operation to the blocking pool and let its
 * outcome fill the reply. Each task owns its checked input and a share of the host, because the
 * request is only borrowed for the duration of the call. Installing and self-signing reply with an
 * expiry, removal with a bare success.
 */
#include "agent/services/ssl/ssl_service.hpp"

#include <string>
#include <utility>

#include "agent/services/sites/site_validation.hpp"
#include "agent/services/ssl/ssl_status.hpp"
#include "agent/services/wire/answer.hpp"
#include "agent/services/wire/run_blocking.hpp"
#include "ops/ftps/presented_certificate.hpp"
#include "ops/ssl/ssl_operations.hpp"

namespace qorin::agent::services {
namespace {

namespace ssl = qorin::ops::ssl;

// Makes the ok arm from the value the work returns. It takes an argument, so the envelope calls it
// with that value: an operation returning 1700000000 answers with expires_at_unix 1700000000.
template <class Ok>
Ok with_expiry(std::int64_t expiry) {
  Ok ok;
  ok.set_expires_at_unix(expiry);
  return ok;
}

}  // namespace

void SslServiceImpl::install_certificate(server::CallHandle call,
                                         const v1::InstallCertificateRequest& request,
                                         Done<v1::InstallCertificateResponse> done,
                                         server::BlockingPool& pool) const {
  // An unset site is passed as null, since reading the field directly would yield a default
  // message that looks like an empty description.
  auto input = validated_site(request.account_username(), request.domain(),
                              request.has_site() ? &request.site() : nullptr);
  if (!input) return refuse(std::move(input).error(), done);
  // Needs the checked input, so it must follow the test above; an empty optional lets the request
  // through.
  if (auto refused = site_names_refusal(*input, false)) return refuse(std::move(*refused), done);
  ssl::CertificateMaterial material(request.certificate_pem(), request.private_key_pem());
  // Copied out before the call below, whose lambda moves the input away. Arguments are evaluated
  // in no fixed order, so reading the account inside the call could find it already emptied.
  ForAccount who{input->account};
  answer<v1::InstallCertificateResponse>(
      std::move(call), std::move(who), labels::kCertificate, &ssl_status::to_agent_error,
      [host = host_, adapter = adapter_, input = std::move(*input),
       material = std::move(material)] {
        return ssl::install_certificate(*adapter, *host, input, material);
      },
      with_expiry<v1::InstallCertificateOk>, std::move(done), pool);
}

void SslServiceImpl::remove_certificate(server::CallHandle call,
                                        const v1::RemoveCertificateRequest& request,
                                        Done<v1::RemoveCertificateResponse> done,
                                        server::BlockingPool& pool) const {
  auto input = validated_site(request.account_username(), request.domain(),
                              request.has_site() ? &request.site() : nullptr);
  if (!input) return refuse(std::move(input).error(), done);
  if (auto refused = site_names_refusal(*input, false)) return refuse(std::move(*refused), done);
  // Asked for removal only, and before anything is queued. The held domain is read anew for each
  // request, so the decision follows the state at that moment and not at start-up.
  if (auto refused =
          ftps_material_refusal(input->domain, ops::ftps::read_held_ftps_domain())) {
    return refuse(std::move(*refused), done);
  }
  // A deleted account's certificates stay under its name until removed.
  ForAccount who{input->account, ForAccount::Check::HostingOrGone};
  // The converter takes no argument, so success fills an empty ok arm whatever the work returns.
  answer<v1::RemoveCertificateResponse>(
      std::move(call), std::move(who), labels::kCertificate, &ssl_status::to_agent_error,
      [host = host_, adapter = adapter_, input = std::move(*input)] {
        return ssl::remove_certificate(*adapter, *host, input);
      },
      empty_ok<v1::RemoveCertificateOk>, std::move(done), pool);
}

void SslServiceImpl::generate_self_signed(server::CallHandle call,
                                          const v1::GenerateSelfSignedRequest& request,
                                          Done<v1::GenerateSelfSignedResponse> done,
                                          server::BlockingPool& pool) const {
  auto input = validated_site(request.account_username(), request.domain(),
                              request.has_site() ? &request.site() : nullptr);
  if (!input) return refuse(std::move(input).error(), done);
  if (auto refused = site_names_refusal(*input, false)) return refuse(std::move(*refused), done);
  ForAccount who{input->account};
  // The task carries no material from the request, only the checked site; the expiry in the reply
  // is the one the operation reports.
  answer<v1::GenerateSelfSignedResponse>(
      std::move(call), std::move(who), labels::kCertificate, &ssl_status::to_agent_error,
      [host = host_, adapter = adapter_, input = std::move(*input)] {
        return ssl::generate_self_signed(*adapter, *host, input);
      },
      with_expiry<v1::GenerateSelfSignedOk>, std::move(done), pool);
}

void register_ssl_service(server::RouteTable& routes, std::shared_ptr<const SslServiceImpl> impl) {
  // A route is this prefix plus the method's name, as in
  // "/qorin.agent.v1.SslService/InstallCertificate". It has to match the path a client calls, so a
  // renamed package or service must be changed here too.
  const std::string prefix = "/qorin.agent.v1.SslService/";
  routes.add(prefix + "InstallCertificate",
             method_route(impl, &SslServiceImpl::install_certificate));
  routes.add(prefix + "RemoveCertificate", method_route(impl, &SslServiceImpl::remove_certificate));
  routes.add(prefix + "GenerateSelfSigned",
             method_route(impl, &SslServiceImpl::generate_self_signed));
}

}  // namespace qorin::agent::services
