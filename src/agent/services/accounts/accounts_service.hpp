// AccountsService: the life cycle of hosting accounts. Each method checks the
// request's account name (a bad one is answered at once, code 1, no work),
// runs one account operation on the blocking pool and answers with its
// result or its failure in the reply; the status stays OK.
//
// Served: all eight methods; RepairAccountHomeGroups names no account and
// runs at once.
//
// Only deletion takes the per-account lock: the other methods never wait for
// or refuse because of another request; the host's account tools arbitrate
// between them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "agent/server/blocking_pool.hpp"
#include "agent/server/routes.hpp"
#include "agent/v1/accounts.pb.h"
#include "ops/accounts/account_operations.hpp"
#include "ops/cron/cron_host.hpp"
#include "ops/db/db_host.hpp"
#include "ops/ftps/ftps_host.hpp"
#include "ops/logins/logins_host.hpp"
#include "ops/php/php_host.hpp"
#include "ops/sftp/sftp_host.hpp"
#include "ops/sites/site_host.hpp"

namespace qorin::agent::services {

// The other areas' hosts that some account methods hand to their operation.
// Each is shared by every request's work; an empty one is made as the
// area's process host.
struct AccountsHosts {
  std::shared_ptr<ops::sites::SiteHost> site;             // suspension state
  std::shared_ptr<const ops::cron::CronHost> cron;        // suspension state
  std::shared_ptr<const ops::logins::LoginsHost> logins;  // suspension state
  std::shared_ptr<ops::php::PhpHost> php;                 // deletion
  std::shared_ptr<const ops::db::DbHost> db;              // deletion
  std::shared_ptr<ops::sftp::SftpHost> sftp;              // deletion
  std::shared_ptr<const ops::ftps::FtpsHost> ftps;        // deletion
};

class AccountsServiceImpl {
 public:
  template <class Resp>
  using Done = std::function<void(Resp)>;

  // `operations` is shared by every request's work and holds no mutable
  // state; the process hosts are made here from its adapter where `hosts`
  // leaves one empty.
  explicit AccountsServiceImpl(std::shared_ptr<const ops::accounts::AccountOperations> operations,
                               AccountsHosts hosts = {});

  // Each checks the name, runs its operation on `pool` and hands `done` the
  // reply there (or at once, for a refused name). Work whose call is over
  // before it starts is not started, and `done` is not called.

  // `create` with the name and quota_bytes (unbounded, 0 included); answers
  // the home path and the uid read back.
  void create_account(server::CallHandle call, const v1::CreateAccountRequest& request,
                      Done<v1::CreateAccountResponse> done,
                      server::BlockingPool& pool = server::BlockingPool::global()) const;
  void suspend_account(server::CallHandle call, const v1::SuspendAccountRequest& request,
                       Done<v1::SuspendAccountResponse> done,
                       server::BlockingPool& pool = server::BlockingPool::global()) const;
  void unsuspend_account(server::CallHandle call, const v1::UnsuspendAccountRequest& request,
                         Done<v1::UnsuspendAccountResponse> done,
                         server::BlockingPool& pool = server::BlockingPool::global()) const;
  // The hosting-account check, then setquota whether or not quotas are
  // enforced on /home (the tool's refusal is the answer on such a host).
  void set_account_quota(server::CallHandle call, const v1::SetAccountQuotaRequest& request,
                         Done<v1::SetAccountQuotaResponse> done,
                         server::BlockingPool& pool = server::BlockingPool::global()) const;
  void get_account_usage(server::CallHandle call, const v1::GetAccountUsageRequest& request,
                         Done<v1::GetAccountUsageResponse> done,
                         server::BlockingPool& pool = server::BlockingPool::global()) const;

  // The combined facts of a suspension (sites, cron, logins, password).
  // NotFound for a name that is not a hosting account.
  void get_account_suspension_state(server::CallHandle call,
                                    const v1::GetAccountSuspensionStateRequest& request,
                                    Done<v1::GetAccountSuspensionStateResponse> done,
                                    server::BlockingPool& pool = server::BlockingPool::global()) const;
  // Removes the account with its databases, logins, crontab and pools;
  // answers the home's size before. Busy (9) while another operation holds
  // the account; NotFound for a name that is not a hosting account.
  void delete_account(server::CallHandle call, const v1::DeleteAccountRequest& request,
                      Done<v1::DeleteAccountResponse> done,
                      server::BlockingPool& pool = server::BlockingPool::global()) const;
  // Every account's home group, or the plan of it with report_only.
  void repair_account_home_groups(server::CallHandle call,
                                  const v1::RepairAccountHomeGroupsRequest& request,
                                  Done<v1::RepairAccountHomeGroupsResponse> done,
                                  server::BlockingPool& pool = server::BlockingPool::global()) const;

 private:
  std::shared_ptr<const ops::accounts::AccountOperations> operations_;
  AccountsHosts hosts_;
};

// Adds the served methods to the route table, in route order.
void register_accounts_service(server::RouteTable& routes,
                               std::shared_ptr<const AccountsServiceImpl> impl);

}  // namespace qorin::agent::services
