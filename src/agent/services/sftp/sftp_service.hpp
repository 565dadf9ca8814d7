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
#include "ops/db/db_host.hpp"
#include "ops/logins/logins_host.hpp"
#include "ops/sftp/sftp_host.hpp"

namespace qorin::agent::services {

class SftpServiceImpl {
 public:
  // `host` holds no mutable state and is shared by every request's work;
  // `adapter` lives as long as the process.
  // `logins` serves SetAccountLoginsLocked; empty, it is made as the
  // process host. `db` ends the account's database sessions at a lock;
  // empty, none are ended.
  SftpServiceImpl(std::shared_ptr<ops::sftp::SftpHost> host,
                  const distro::adapter::DistroAdapter& adapter,
                  std::shared_ptr<const ops::logins::LoginsHost> logins = nullptr,
                  std::shared_ptr<const ops::db::DbHost> db = nullptr);
  // The daemon's form: the service makes its own SFTP, logins and database
  // process hosts.
  explicit SftpServiceImpl(const distro::adapter::DistroAdapter& adapter);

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

  // Locks or unlocks every FTPS and SFTP login of the account (a lock also
  // kills every process of its uid and ends its database sessions); answers processes_signalled after a
  // lock, nothing after an unlock.
  void set_account_logins_locked(server::CallHandle call,
                                 const v1::SetAccountLoginsLockedRequest& request,
                                 Done<v1::SetAccountLoginsLockedResponse> done,
                                 server::BlockingPool& pool = server::BlockingPool::global()) const;

 private:
  std::shared_ptr<ops::sftp::SftpHost> host_;
  const distro::adapter::DistroAdapter* adapter_;
  std::shared_ptr<const ops::logins::LoginsHost> logins_;
  std::shared_ptr<const ops::db::DbHost> db_;
};

// Adds CreateSftpUser, SetSftpPassword, DeleteSftpUser and
// SetAccountLoginsLocked, in route order.
void register_sftp_service(server::RouteTable& routes, std::shared_ptr<const SftpServiceImpl> impl);

}  // namespace qorin::agent::services
