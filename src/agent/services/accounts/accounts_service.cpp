#include "agent/services/accounts/accounts_service.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/services/accounts/account_replies.hpp"
#include "agent/services/accounts/account_status.hpp"
#include "agent/services/accounts/wire_home_group_repair_report.hpp"
#include "agent/services/wire/answer.hpp"
#include "agent/services/wire/validated_account.hpp"
#include "core/process/account_work.hpp"
#include "core/log.hpp"
#include "ops/cron/process_cron_host.hpp"
#include "ops/db/process_db_host.hpp"
#include "ops/ftps/process_ftps_host.hpp"
#include "ops/logins/process_logins_host.hpp"
#include "ops/php/process_php_host.hpp"
#include "ops/sftp/process_sftp_host.hpp"
#include "ops/sites/inspect_account_sites.hpp"
#include "ops/sites/process_site_host.hpp"
#include "ops/sites/retire_account_sites.hpp"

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
                  Work work, Convert convert, Done<Resp> done, server::BlockingPool& pool,
                  ForAccount::Share share = ForAccount::Share::Counted) {
  auto account = validated_account(username);
  if (!account) return refuse(std::move(account).error(), done);
  // The accounts area answers a name that is not a hosting account itself
  // (NotFound), and creation makes one: the bridge only keeps the share.
  ForAccount who{*account, ForAccount::Check::NameOnly, share};
  answer<Resp>(
      std::move(call), std::move(who), labels::kAccount, &account_status::to_agent_error,
      [operations = std::move(operations), work = std::move(work),
       account = std::move(account).value()] { return work(*operations, account); },
      std::move(convert), std::move(done), pool);
}

// What an earlier account of the name left in the other areas: its sites
// (whose vhosts still hold their names and certificates, and would serve
// the new account under them) refuse the name until they are removed
// through the API. Its backups do not: they are how a deleted account is
// brought back (CreateAccount, then RestoreBackup), each records the uid
// that made it for the panel to tell, and what the daemon keeps of a
// restore stays bound to that uid. The logs, which are never removed, are
// set aside so the new account's log tails start empty.
accounts::AccountResult<void> refuse_leftovers(ops::sites::SiteHost& site,
                                               const core::validation::AccountName& account) {
  std::vector<std::string> left;
  auto sites = ops::sites::inspect_account_sites(site, account);
  if (!sites) return core::Err{accounts::AccountError::sites(sites.error().message())};
  for (const auto& s : sites->sites) left.push_back("site " + s.domain);
  if (!left.empty()) {
    std::string detail;
    for (const auto& item : left) detail += (detail.empty() ? "" : ", ") + item;
    return core::Err{accounts::AccountError::leftovers(account.str(), std::move(detail))};
  }
  auto kept = site.set_aside_site_logs(account);
  if (!kept) return core::Err{accounts::AccountError::host_state(kept.error().message())};
  if (*kept) {
    log::info("qorin_agent::services::accounts",
              "the site logs an earlier account of this name left were set aside",
              {{"account", account.str()}, {"kept_in", (*kept)->string()}});
  }
  return {};
}

}  // namespace

AccountsServiceImpl::AccountsServiceImpl(Operations operations, AccountsHosts hosts)
    : operations_(std::move(operations)), hosts_(std::move(hosts)) {
  if (!hosts_.site) hosts_.site = std::make_shared<ops::sites::ProcessSiteHost>();
  if (!hosts_.cron) hosts_.cron = std::make_shared<const ops::cron::ProcessCronHost>(operations_->adapter());
  if (!hosts_.logins) hosts_.logins = std::make_shared<const ops::logins::ProcessLoginsHost>();
  if (!hosts_.php) hosts_.php = std::make_shared<ops::php::ProcessPhpHost>();
  if (!hosts_.db) hosts_.db = std::make_shared<const ops::db::ProcessDbHost>(operations_->adapter());
  if (!hosts_.sftp) hosts_.sftp = std::make_shared<ops::sftp::ProcessSftpHost>();
  if (!hosts_.ftps) hosts_.ftps = std::make_shared<const ops::ftps::ProcessFtpsHost>();
}

void AccountsServiceImpl::create_account(server::CallHandle call,
                                         const v1::CreateAccountRequest& request,
                                         Done<v1::CreateAccountResponse> done,
                                         server::BlockingPool& pool) const {
  with_account<v1::CreateAccountResponse>(
      std::move(call), request.username(), operations_,
      [bytes = request.quota_bytes(), site = hosts_.site](
          const accounts::AccountOperations& ops, const core::validation::AccountName& account) {
        return ops.create(account, bytes, [&] { return refuse_leftovers(*site, account); });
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
      [bytes = request.quota_bytes()](
          const accounts::AccountOperations& ops,
          const core::validation::AccountName& account) -> accounts::AccountResult<void> {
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
        // The walk of the home is work the account's deletion ends.
        const core::AccountWorkScope work(account.as_str());
        return ops.usage(account);
      },
      account_replies::usage_ok, std::move(done), pool);
}

void AccountsServiceImpl::get_account_suspension_state(
    server::CallHandle call, const v1::GetAccountSuspensionStateRequest& request,
    Done<v1::GetAccountSuspensionStateResponse> done, server::BlockingPool& pool) const {
  with_account<v1::GetAccountSuspensionStateResponse>(
      std::move(call), request.username(), operations_,
      [site = hosts_.site, cron = hosts_.cron, logins = hosts_.logins](
          const accounts::AccountOperations& ops, const core::validation::AccountName& account) {
        return ops.suspension_state(account, *site, *cron, *logins);
      },
      account_replies::suspension_state_ok, std::move(done), pool);
}

void AccountsServiceImpl::delete_account(server::CallHandle call,
                                         const v1::DeleteAccountRequest& request,
                                         Done<v1::DeleteAccountResponse> done,
                                         server::BlockingPool& pool) const {
  with_account<v1::DeleteAccountResponse>(
      std::move(call), request.username(), operations_,
      [php = hosts_.php, db = hosts_.db, sftp = hosts_.sftp, ftps = hosts_.ftps,
       logins = hosts_.logins, site = hosts_.site](const accounts::AccountOperations& ops,
                                                   const core::validation::AccountName& account) {
        const auto retire = [&]() -> accounts::AccountResult<void> {
          auto retired = qorin::ops::sites::retire_account_sites(*site, ops.adapter(), account);
          if (!retired) {
            return core::Err{accounts::AccountError::site_retirement(retired.error().message())};
          }
          return {};
        };
        return ops.delete_account(account, *php, *db, *sftp, *ftps, *logins, retire);
      },
      // The deletion ends the account's other work: it never queues behind it.
      account_replies::deleted_ok, std::move(done), pool, ForAccount::Share::Precedence);
}

void AccountsServiceImpl::repair_account_home_groups(
    server::CallHandle call, const v1::RepairAccountHomeGroupsRequest& request,
    Done<v1::RepairAccountHomeGroupsResponse> done, server::BlockingPool& pool) const {
  answer<v1::RepairAccountHomeGroupsResponse>(
      std::move(call), labels::kAccount, &account_status::to_agent_error,
      [operations = operations_, report_only = request.report_only()] {
        return operations->repair_home_groups(report_only);
      },
      account_replies::wire_home_group_repair_report, std::move(done), pool);
}

void register_accounts_service(server::RouteTable& routes,
                               std::shared_ptr<const AccountsServiceImpl> impl) {
  const std::string prefix = "/qorin.agent.v1.AccountsService/";
  routes.add(prefix + "CreateAccount", method_route(impl, &AccountsServiceImpl::create_account));
  routes.add(prefix + "SuspendAccount", method_route(impl, &AccountsServiceImpl::suspend_account));
  routes.add(prefix + "UnsuspendAccount",
             method_route(impl, &AccountsServiceImpl::unsuspend_account));
  routes.add(prefix + "GetAccountSuspensionState",
             method_route(impl, &AccountsServiceImpl::get_account_suspension_state));
  routes.add(prefix + "DeleteAccount", method_route(impl, &AccountsServiceImpl::delete_account));
  routes.add(prefix + "SetAccountQuota",
             method_route(impl, &AccountsServiceImpl::set_account_quota));
  routes.add(prefix + "GetAccountUsage",
             method_route(impl, &AccountsServiceImpl::get_account_usage));
  routes.add(prefix + "RepairAccountHomeGroups",
             method_route(impl, &AccountsServiceImpl::repair_account_home_groups));
}

}  // namespace qorin::agent::services
