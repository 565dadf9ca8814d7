// SftpService: an account's SFTP logins. Each method checks its request (a
// refusal is answered at once, code 1, and nothing runs), runs one login
// operation on the blocking pool and answers with its result or its failure
// in the reply; the status stays OK. The operations take the account's
// lock themselves: a second request for a busy account is answered Busy,
// never queued.
#pragma once

#include <memory>

#include "agent/server/blocking_pool.hpp"
#include "agent/server/routes.hpp"
#include "agent/services/wire/answer.hpp"
#include "agent/v1/sftp.pb.h"
#include "distro/adapter/distro_adapter.hpp"
#include "ops/sftp/sftp_host.hpp"

namespace qorin::agent::services {

class SftpServiceImpl {
 public:
  // `host` holds no mutable state and is shared by every request's work;
  // `adapter` lives as long as the process.
  SftpServiceImpl(std::shared_ptr<ops::sftp::SftpHost> host,
                  const distro::adapter::DistroAdapter& adapter)
      : host_(std::move(host)), adapter_(&adapter) {}

  // Answers the full login name (account, "_", suffix).
  void create_sftp_user(server::CallHandle call, const v1::CreateSftpUserRequest& request,
                        Done<v1::CreateSftpUserResponse> done,
                        server::BlockingPool& pool = server::BlockingPool::global()) const;
  void set_sftp_password(server::CallHandle call, const v1::SetSftpPasswordRequest& request,
                         Done<v1::SetSftpPasswordResponse> done,
                         server::BlockingPool& pool = server::BlockingPool::global()) const;
  void delete_sftp_user(server::CallHandle call, const v1::DeleteSftpUserRequest& request,
                        Done<v1::DeleteSftpUserResponse> done,
                        server::BlockingPool& pool = server::BlockingPool::global()) const;

 private:
  std::shared_ptr<ops::sftp::SftpHost> host_;
  const distro::adapter::DistroAdapter* adapter_;
};

// Adds CreateSftpUser, SetSftpPassword and DeleteSftpUser, in route order.
// SetAccountLoginsLocked, the service's fourth method, is routed with the
// login locking of the accounts area.
void register_sftp_service(server::RouteTable& routes, std::shared_ptr<const SftpServiceImpl> impl);

}  // namespace qorin::agent::services
