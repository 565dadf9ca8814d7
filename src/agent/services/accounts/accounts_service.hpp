// AccountsService: the life cycle of hosting accounts. Each method checks the
// request's account name (a bad one is answered at once, code 1, no work),
// runs one account operation on the blocking pool and answers with its
// result or its failure in the reply; the status stays OK.
//
// Served: CreateAccount, SuspendAccount, UnsuspendAccount, SetAccountQuota
// and GetAccountUsage. GetAccountSuspensionState, DeleteAccount and
// RepairAccountHomeGroups have no route yet, so the route table answers them
// UNIMPLEMENTED after the peer guard.
//
// No method takes the per-account lock: creation, suspension, quota and
// usage never wait for or refuse because of another request; the host's
// account tools arbitrate between them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "agent/server/blocking_pool.hpp"
#include "agent/server/routes.hpp"
#include "agent/v1/accounts.pb.h"
#include "ops/accounts/account_operations.hpp"

namespace qorin::agent::services {

class AccountsServiceImpl {
 public:
  template <class Resp>
  using Done = std::function<void(Resp)>;

  // `operations` is shared by every request's work and holds no mutable state.
  explicit AccountsServiceImpl(std::shared_ptr<const ops::accounts::AccountOperations> operations)
      : operations_(std::move(operations)) {}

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

 private:
  std::shared_ptr<const ops::accounts::AccountOperations> operations_;
};

// Adds the five served methods to the route table, in route order.
void register_accounts_service(server::RouteTable& routes,
                               std::shared_ptr<const AccountsServiceImpl> impl);

}  // namespace qorin::agent::services
