// SitesService: create, re-render, suspend and delete a site's nginx vhost,
// move a PHP site to another version, and check and reload nginx. Failures
// travel inside the replies; the status stays OK.
#pragma once

#include <functional>
#include <memory>

#include "agent/server/blocking_pool.hpp"
#include "agent/server/routes.hpp"
#include "agent/services/wire/handlers.hpp"
#include "agent/v1/sites.pb.h"
#include "distro/distro.hpp"
#include "ops/php/php_host.hpp"
#include "ops/php/process_php_host.hpp"
#include "ops/ssl/process_ssl_host.hpp"

namespace qorin::agent::services {

class SitesServiceImpl {
 public:
  template <class Resp>
  using Done = std::function<void(Resp)>;

  // The hosts are shared by every request's work and hold no state; the SSL
  // host is the site host too, so deleting a site can purge its material.
  // `adapter` is the one chosen at start-up and lives as long as the process.
  SitesServiceImpl(std::shared_ptr<ops::ssl::ProcessSslHost> host,
                   std::shared_ptr<ops::php::PhpHost> php_host,
                   const distro::DistroAdapter& adapter)
      : host_(std::move(host)), php_host_(std::move(php_host)), adapter_(&adapter) {}
  // The daemon's form: the service makes its own process hosts.
  explicit SitesServiceImpl(const distro::DistroAdapter& adapter)
      : SitesServiceImpl(std::make_shared<ops::ssl::ProcessSslHost>(),
                         std::make_shared<ops::php::ProcessPhpHost>(), adapter) {}

  // Each checks the request's fields first (a failure answers code 1 at
  // once and touches nothing), then runs its one site operation on `pool`
  // under the label "site operation".
  void create_site(server::CallHandle call, const v1::CreateSiteRequest& request,
                   Done<v1::CreateSiteResponse> done, server::BlockingPool& pool) const;
  void update_site_php_version(server::CallHandle call,
                               const v1::UpdateSitePhpVersionRequest& request,
                               Done<v1::UpdateSitePhpVersionResponse> done,
                               server::BlockingPool& pool) const;
  void enable_site(server::CallHandle call, const v1::EnableSiteRequest& request,
                   Done<v1::EnableSiteResponse> done, server::BlockingPool& pool) const;
  void disable_site(server::CallHandle call, const v1::DisableSiteRequest& request,
                    Done<v1::DisableSiteResponse> done, server::BlockingPool& pool) const;
  // Deletes the site, then purges its certificate material (a failure of
  // the purge is only logged).
  void delete_site(server::CallHandle call, const v1::DeleteSiteRequest& request,
                   Done<v1::DeleteSiteResponse> done, server::BlockingPool& pool) const;
  void reload_web_server(server::CallHandle call, const v1::ReloadWebServerRequest& request,
                         Done<v1::ReloadWebServerResponse> done, server::BlockingPool& pool) const;
  // An invalid identity or a kind other than 1 (access) or 2 (error) is one
  // code 1 item, then the end. Otherwise one task on `pool` follows the log
  // until the client leaves or stops reading, the log is idle for five
  // minutes or cannot be read, sends the final item (if any) and ends the
  // stream. Nothing waits for the task.
  void tail_site_log(server::CallHandle call, const v1::TailSiteLogRequest& request,
                     std::shared_ptr<ItemWriter<v1::TailSiteLogResponse>> items,
                     server::BlockingPool& pool = server::BlockingPool::global()) const;

 private:
  std::shared_ptr<ops::ssl::ProcessSslHost> host_;
  std::shared_ptr<ops::php::PhpHost> php_host_;
  const distro::DistroAdapter* adapter_;
};

// Adds the service's methods to the route table, in route order.
void register_sites_service(server::RouteTable& routes,
                            std::shared_ptr<const SitesServiceImpl> impl);

}  // namespace qorin::agent::services
