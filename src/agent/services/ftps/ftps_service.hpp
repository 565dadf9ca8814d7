// FtpsService: the FTPS daemon (enable, disable, status, TLS reload) and an
// account's FTPS logins. Each method checks its request (a refusal is
// answered at once, code 1, and nothing runs), runs one FTPS operation on
// the blocking pool and answers with its result or its failure in the
// reply; the status stays OK. The login operations take the account's lock
// themselves; the daemon operations serialise their own writes.
#pragma once

#include <memory>

#include "agent/server/blocking_pool.hpp"
#include "agent/server/routes.hpp"
#include "agent/services/wire/answer.hpp"
#include "agent/v1/ftps.pb.h"
#include "distro/adapter/distro_adapter.hpp"
#include "ops/ftps/ftps_host.hpp"

namespace qorin::agent::services {

class FtpsServiceImpl {
 public:
  // `host` holds no mutable state and is shared by every request's work
  // (and by account deletion); `adapter` lives as long as the process.
  FtpsServiceImpl(std::shared_ptr<const ops::ftps::FtpsHost> host,
                  const distro::adapter::DistroAdapter& adapter)
      : host_(std::move(host)), adapter_(&adapter) {}

  // The four daemon methods answer the daemon's state after their work.
  void enable_ftps(server::CallHandle call, const v1::EnableFtpsRequest& request,
                   Done<v1::EnableFtpsResponse> done,
                   server::BlockingPool& pool = server::BlockingPool::global()) const;
  void disable_ftps(server::CallHandle call, const v1::DisableFtpsRequest& request,
                    Done<v1::DisableFtpsResponse> done,
                    server::BlockingPool& pool = server::BlockingPool::global()) const;
  // With an empty host name the reply carries no certificate fields.
  void get_ftps_status(server::CallHandle call, const v1::GetFtpsStatusRequest& request,
                       Done<v1::GetFtpsStatusResponse> done,
                       server::BlockingPool& pool = server::BlockingPool::global()) const;
  void reload_ftps_tls(server::CallHandle call, const v1::ReloadFtpsTlsRequest& request,
                       Done<v1::ReloadFtpsTlsResponse> done,
                       server::BlockingPool& pool = server::BlockingPool::global()) const;
  // Answers the full login name (account, "_", suffix).
  void create_ftps_user(server::CallHandle call, const v1::CreateFtpsUserRequest& request,
                        Done<v1::CreateFtpsUserResponse> done,
                        server::BlockingPool& pool = server::BlockingPool::global()) const;
  void set_ftps_password(server::CallHandle call, const v1::SetFtpsPasswordRequest& request,
                         Done<v1::SetFtpsPasswordResponse> done,
                         server::BlockingPool& pool = server::BlockingPool::global()) const;
  void delete_ftps_user(server::CallHandle call, const v1::DeleteFtpsUserRequest& request,
                        Done<v1::DeleteFtpsUserResponse> done,
                        server::BlockingPool& pool = server::BlockingPool::global()) const;

 private:
  std::shared_ptr<const ops::ftps::FtpsHost> host_;
  const distro::adapter::DistroAdapter* adapter_;
};

// Adds the seven methods to the route table, in route order.
void register_ftps_service(server::RouteTable& routes, std::shared_ptr<const FtpsServiceImpl> impl);

}  // namespace qorin::agent::services
