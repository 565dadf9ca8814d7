#include "agent/services/accounts/accounts_service.hpp"

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "agent/services/accounts/account_replies.hpp"
#include "agent/services/accounts/account_status.hpp"
#include "agent/services/wire/handlers.hpp"
#include "agent/services/wire/run_blocking.hpp"
#include "agent/services/wire/validated_account.hpp"

namespace qorin::agent::services {

namespace {

namespace accounts = qorin::ops::accounts;
using Operations = std::shared_ptr<const accounts::AccountOperations>;

// The step every account method shares: the name is checked here (a refusal
// answers at once and starts nothing); then `work(operations, account)` runs
// on the pool and the reply carries `convert` of its value, or the failure.
// `convert` takes the value, or nothing for an operation without one.
template <class Resp, class Work, class Convert>
void with_account(server::CallHandle call, std::string_view username, Operations operations,
                  Work work, Convert convert, AccountsServiceImpl::Done<Resp> done,
                  server::BlockingPool& pool) {
  auto account = validated_account(username);
  if (!account) {
    Resp reply;
    *reply.mutable_error() = std::move(account).error();
    done(std::move(reply));
    return;
  }
  run_blocking(
      std::move(call), labels::kAccount, &account_status::to_agent_error,
      [operations = std::move(operations), work = std::move(work),
       account = std::move(account).value()] { return work(*operations, account); },
      [convert = std::move(convert), done = std::move(done)](auto outcome) {
        using T = typename decltype(outcome)::value_type;
        Resp reply;
        if (!outcome) {
          *reply.mutable_error() = std::move(outcome).error();
        } else if constexpr (std::is_void_v<T>) {
          *reply.mutable_ok() = convert();
        } else {
          *reply.mutable_ok() = convert(*outcome);
        }
        done(std::move(reply));
      },
      pool);
}

template <class Ok>
Ok empty_ok() {
  return Ok();
}

}  // namespace

void AccountsServiceImpl::create_account(server::CallHandle call,
                                         const v1::CreateAccountRequest& request,
                                         Done<v1::CreateAccountResponse> done,
                                         server::BlockingPool& pool) const {
  with_account<v1::CreateAccountResponse>(
      std::move(call), request.username(), operations_,
      [bytes = request.quota_bytes()](const accounts::AccountOperations& ops,
                                      const core::validation::AccountName& account) {
        return ops.create(account, bytes);
      },
      account_replies::created_ok, std::move(done), pool);
}

void AccountsServiceImpl::suspend_account(server::CallHandle call,
                                          const v1::SuspendAccountRequest& request,
                                          Done<v1::SuspendAccountResponse> done,
                                          server::BlockingPool& pool) const {
  with_account<v1::SuspendAccountResponse>(
      std::move(call), request.username(), operations_,
      [](const accounts::AccountOperations& ops, const core::validation::AccountName& account) {
        return ops.suspend(account);
      },
      empty_ok<v1::SuspendAccountOk>, std::move(done), pool);
}

void AccountsServiceImpl::unsuspend_account(server::CallHandle call,
                                            const v1::UnsuspendAccountRequest& request,
                                            Done<v1::UnsuspendAccountResponse> done,
                                            server::BlockingPool& pool) const {
  with_account<v1::UnsuspendAccountResponse>(
      std::move(call), request.username(), operations_,
      [](const accounts::AccountOperations& ops, const core::validation::AccountName& account) {
        return ops.unsuspend(account);
      },
      empty_ok<v1::UnsuspendAccountOk>, std::move(done), pool);
}

void AccountsServiceImpl::set_account_quota(server::CallHandle call,
                                            const v1::SetAccountQuotaRequest& request,
                                            Done<v1::SetAccountQuotaResponse> done,
                                            server::BlockingPool& pool) const {
  with_account<v1::SetAccountQuotaResponse>(
      std::move(call), request.username(), operations_,
      [bytes = request.quota_bytes()](const accounts::AccountOperations& ops,
                                      const core::validation::AccountName& account)
          -> accounts::AccountResult<void> {
        // Existing is not enough: root, system users and the file-transfer
        // logins that share an account's uid must never get an account's
        // limit.
        QORIN_TRY_VOID(ops.require_hosting_account(account));
        return ops.apply_quota(account, bytes);
      },
      empty_ok<v1::SetAccountQuotaOk>, std::move(done), pool);
}

void AccountsServiceImpl::get_account_usage(server::CallHandle call,
                                            const v1::GetAccountUsageRequest& request,
                                            Done<v1::GetAccountUsageResponse> done,
                                            server::BlockingPool& pool) const {
  with_account<v1::GetAccountUsageResponse>(
      std::move(call), request.username(), operations_,
      [](const accounts::AccountOperations& ops, const core::validation::AccountName& account) {
        return ops.usage(account);
      },
      account_replies::usage_ok, std::move(done), pool);
}

namespace {

template <class Req, class Resp>
server::Route account_route(std::shared_ptr<const AccountsServiceImpl> impl,
                            void (AccountsServiceImpl::*method)(server::CallHandle, const Req&,
                                                                AccountsServiceImpl::Done<Resp>,
                                                                server::BlockingPool&) const) {
  return unary<Req, Resp>(
      [impl = std::move(impl), method](server::CallHandle call, Req request, Reply<Resp> reply) {
        ((*impl).*method)(
            std::move(call), request, [reply](Resp r) { reply.send(r); },
            server::BlockingPool::global());
      });
}

}  // namespace

void register_accounts_service(server::RouteTable& routes,
                               std::shared_ptr<const AccountsServiceImpl> impl) {
  const std::string prefix = "/qorin.agent.v1.AccountsService/";
  routes.add(prefix + "CreateAccount", account_route<v1::CreateAccountRequest>(
                                           impl, &AccountsServiceImpl::create_account));
  routes.add(prefix + "SuspendAccount", account_route<v1::SuspendAccountRequest>(
                                            impl, &AccountsServiceImpl::suspend_account));
  routes.add(prefix + "UnsuspendAccount", account_route<v1::UnsuspendAccountRequest>(
                                              impl, &AccountsServiceImpl::unsuspend_account));
  routes.add(prefix + "SetAccountQuota", account_route<v1::SetAccountQuotaRequest>(
                                             impl, &AccountsServiceImpl::set_account_quota));
  routes.add(prefix + "GetAccountUsage", account_route<v1::GetAccountUsageRequest>(
                                             impl, &AccountsServiceImpl::get_account_usage));
}

}  // namespace qorin::agent::services
