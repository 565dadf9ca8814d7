// SslService: install a site's certificate, put a self-signed placeholder in
// place, or take the material away again. Failures travel inside the
// replies; the status stays OK.
#pragma once

#include <functional>
#include <memory>

#include "agent/server/blocking_pool.hpp"
#include "agent/server/routes.hpp"
#include "agent/v1/ssl.pb.h"
#include "distro/distro.hpp"
#include "ops/ssl/ssl_host.hpp"

namespace qorin::agent::services {

class SslServiceImpl {
 public:
  template <class Resp>
  using Done = std::function<void(Resp)>;

  // The host is shared by every request's work and holds no state;
  // `adapter` is the one chosen at start-up and lives as long as the process.
  SslServiceImpl(std::shared_ptr<ops::ssl::SslHost> host, const distro::DistroAdapter& adapter)
      : host_(std::move(host)), adapter_(&adapter) {}

  // Each checks the account, the domain and the site description as the
  // Sites service does (a failure answers code 1 at once and touches
  // nothing), then runs its one certificate operation on `pool` under the
  // label "certificate operation". The material's texts are not looked at
  // here: openssl judges them.
  void install_certificate(server::CallHandle call, const v1::InstallCertificateRequest& request,
                           Done<v1::InstallCertificateResponse> done,
                           server::BlockingPool& pool) const;
  void remove_certificate(server::CallHandle call, const v1::RemoveCertificateRequest& request,
                          Done<v1::RemoveCertificateResponse> done,
                          server::BlockingPool& pool) const;
  void generate_self_signed(server::CallHandle call, const v1::GenerateSelfSignedRequest& request,
                            Done<v1::GenerateSelfSignedResponse> done,
                            server::BlockingPool& pool) const;

 private:
  std::shared_ptr<ops::ssl::SslHost> host_;
  const distro::DistroAdapter* adapter_;
};

// Adds the service's three methods to the route table, in route order.
void register_ssl_service(server::RouteTable& routes, std::shared_ptr<const SslServiceImpl> impl);

}  // namespace qorin::agent::services
