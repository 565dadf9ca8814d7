/*
 * Connects the cron RPCs to the cron operations. Each handler validates its request first and, on
 * failure, refuses through the done callback and returns. Otherwise it gives answer a closure that
 * runs the operation, together with the error mapping, the function that shapes the Ok message,
 * the callback and the pool. Closures own everything they use and never capture the service or the
 * request. Operations that only read receive the host alone, while those that change something
 * also receive the distro adapter.
 */
#include "agent/services/cron/cron_service.hpp"

#include <type_traits>
#include <utility>

#include "agent/services/cron/cron_replies.hpp"
#include "agent/services/cron/cron_status.hpp"
#include "agent/services/cron/cron_validation.hpp"
#include "agent/services/wire/answer.hpp"
#include "agent/services/wire/validated_account.hpp"
#include "ops/cron/cron_operations.hpp"

namespace qorin::agent::services {

namespace {

namespace cron = qorin::ops::cron;
namespace check = cron_validation;
namespace replies = cron_replies;

}  // namespace

// The closure copies the shared host pointer, so the host outlives this handler's return and even
// the service object if the work is still pending.
void CronServiceImpl::list_cron_entries(server::CallHandle call, v1::ListCronEntriesRequest request,
                                        Done<v1::ListCronEntriesResponse> done,
                                        server::BlockingPool& pool) const {
  auto account = validated_account(request.account_username());
  if (!account) return refuse(std::move(account).error(), done);
  // Built before the answer call because the capture below moves the account out. Reading the
  // account among the arguments would depend on their evaluation order, which C++ leaves
  // unspecified. The other handlers follow the same pattern.
  ForAccount who{*account};
  answer<v1::ListCronEntriesResponse>(
      std::move(call), std::move(who), labels::kCron, &cron_status::to_agent_error,
      [host = host_, account = std::move(*account)] {
        // Here account is the captured bare name, not the checked result of the outer scope, so it
        // needs no dereference.
        return cron::list_cron_entries(*host, account);
      },
      replies::entries_ok, std::move(done), pool);
}

void CronServiceImpl::create_cron_entry(server::CallHandle call, v1::CreateCronEntryRequest request,
                                        Done<v1::CreateCronEntryResponse> done,
                                        server::BlockingPool& pool) const {
  // The entry limit travels in the validated input beside the schedule and the command, and is
  // handed to the operation rather than compared here.
  auto input = check::validated_creation(request);
  if (!input) return refuse(std::move(input).error(), done);
  ForAccount who{input->account};
  answer<v1::CreateCronEntryResponse>(
      std::move(call), std::move(who), labels::kCron, &cron_status::to_agent_error,
      [host = host_, adapter = adapter_, in = std::move(*input)] {
        return cron::create_cron_entry(*host, *adapter, in.account, in.schedule, in.command,
                                       in.max_entries);
      },
      [](const core::validation::CronEntryId& id) {
        // Unlike the other changes, creation returns data: the id, which later update, delete,
        // enable and output requests must name.
        v1::CreateCronEntryOk ok;
        ok.set_entry_id(id.str());
        return ok;
      },
      std::move(done), pool);
}

void CronServiceImpl::update_cron_entry(server::CallHandle call, v1::UpdateCronEntryRequest request,
                                        Done<v1::UpdateCronEntryResponse> done,
                                        server::BlockingPool& pool) const {
  // An update supplies both the schedule and the command along with the id. It carries neither the
  // enabled flag nor an entry limit; the flag has its own RPC.
  auto input = check::validated_update(request);
  if (!input) return refuse(std::move(input).error(), done);
  ForAccount who{input->account};
  answer<v1::UpdateCronEntryResponse>(
      std::move(call), std::move(who), labels::kCron, &cron_status::to_agent_error,
      [host = host_, adapter = adapter_, in = std::move(*input)] {
        return cron::update_cron_entry(*host, *adapter, in.account, in.id, in.schedule, in.command);
      },
      empty_ok<v1::UpdateCronEntryOk>, std::move(done), pool);
}

void CronServiceImpl::delete_cron_entry(server::CallHandle call, v1::DeleteCronEntryRequest request,
                                        Done<v1::DeleteCronEntryResponse> done,
                                        server::BlockingPool& pool) const {
  // Deletion, enabling and output reading share this check of account and entry id, so the same
  // bad pair gets the same refusal from each.
  auto input = check::validated_entry(request.account_username(), request.entry_id());
  if (!input) return refuse(std::move(input).error(), done);
  ForAccount who{input->account};
  answer<v1::DeleteCronEntryResponse>(
      std::move(call), std::move(who), labels::kCron, &cron_status::to_agent_error,
      [host = host_, adapter = adapter_, in = std::move(*input)] {
        return cron::delete_cron_entry(*host, *adapter, in.account, in.id);
      },
      empty_ok<v1::DeleteCronEntryOk>, std::move(done), pool);
}

void CronServiceImpl::set_cron_entry_enabled(server::CallHandle call,
                                             v1::SetCronEntryEnabledRequest request,
                                             Done<v1::SetCronEntryEnabledResponse> done,
                                             server::BlockingPool& pool) const {
  // The enabled flag is not part of the validated input. It is read from the request while the
  // closure is built, because the request is a parameter of this handler and must not be
  // referenced after it returns.
  auto input = check::validated_entry(request.account_username(), request.entry_id());
  if (!input) return refuse(std::move(input).error(), done);
  ForAccount who{input->account};
  answer<v1::SetCronEntryEnabledResponse>(
      std::move(call), std::move(who), labels::kCron, &cron_status::to_agent_error,
      [host = host_, adapter = adapter_, in = std::move(*input), enabled = request.enabled()] {
        return cron::set_cron_entry_enabled(*host, *adapter, in.account, in.id, enabled);
      },
      empty_ok<v1::SetCronEntryEnabledOk>, std::move(done), pool);
}

void CronServiceImpl::get_cron_entry_output(server::CallHandle call,
                                            v1::GetCronEntryOutputRequest request,
                                            Done<v1::GetCronEntryOutputResponse> done,
                                            server::BlockingPool& pool) const {
  // Only the host is captured, as this reads and changes nothing. The operation's result may lack
  // an output or a run record, and entry_output then leaves those fields unset.
  auto input = check::validated_entry(request.account_username(), request.entry_id());
  if (!input) return refuse(std::move(input).error(), done);
  ForAccount who{input->account};
  answer<v1::GetCronEntryOutputResponse>(
      std::move(call), std::move(who), labels::kCron, &cron_status::to_agent_error,
      [host = host_, in = std::move(*input)] {
        return cron::get_cron_entry_output(*host, in.account, in.id);
      },
      replies::entry_output, std::move(done), pool);
}

void CronServiceImpl::get_cron_environment(server::CallHandle call,
                                           v1::GetCronEnvironmentRequest request,
                                           Done<v1::GetCronEnvironmentResponse> done,
                                           server::BlockingPool& pool) const {
  // The account is the only input, so the shared account check is enough and no cron-specific
  // validation takes part.
  auto account = validated_account(request.account_username());
  if (!account) return refuse(std::move(account).error(), done);
  ForAccount who{*account};
  answer<v1::GetCronEnvironmentResponse>(
      std::move(call), std::move(who), labels::kCron, &cron_status::to_agent_error,
      [host = host_, account = std::move(*account)] {
        return cron::get_cron_environment(*host, account);
      },
      replies::environment_ok, std::move(done), pool);
}

void CronServiceImpl::set_cron_environment(server::CallHandle call,
                                           v1::SetCronEnvironmentRequest request,
                                           Done<v1::SetCronEnvironmentResponse> done,
                                           server::BlockingPool& pool) const {
  // The variables are checked as part of the whole request before any work is queued, so one that
  // fails validation means the operation is never called. The validated list is then passed on in
  // a single call.
  auto input = check::validated_environment(request);
  if (!input) return refuse(std::move(input).error(), done);
  ForAccount who{input->account};
  answer<v1::SetCronEnvironmentResponse>(
      std::move(call), std::move(who), labels::kCron, &cron_status::to_agent_error,
      [host = host_, adapter = adapter_, in = std::move(*input)] {
        return cron::set_cron_environment(*host, *adapter, in.account, in.variables);
      },
      empty_ok<v1::SetCronEnvironmentOk>, std::move(done), pool);
}

void CronServiceImpl::set_account_cron_suspended(server::CallHandle call,
                                                 v1::SetAccountCronSuspendedRequest request,
                                                 Done<v1::SetAccountCronSuspendedResponse> done,
                                                 server::BlockingPool& pool) const {
  // This acts on an account rather than an entry, so no entry id is checked. Suspension is
  // separate from the enabled flag, and a listed entry reports both. The one handler serves both
  // directions, with the requested state copied into the closure as a plain value.
  auto account = validated_account(request.account_username());
  if (!account) return refuse(std::move(account).error(), done);
  ForAccount who{*account};
  answer<v1::SetAccountCronSuspendedResponse>(
      std::move(call), std::move(who), labels::kCron, &cron_status::to_agent_error,
      [host = host_, adapter = adapter_, account = std::move(*account),
       suspended = request.suspended()] {
        return cron::set_account_cron_suspended(*host, *adapter, account, suspended);
      },
      empty_ok<v1::SetAccountCronSuspendedOk>, std::move(done), pool);
}

// Routes share one implementation, so impl is copied into each method_route call; moving it into
// an earlier one would leave the later routes with a null pointer.
void register_cron_service(server::RouteTable& routes,
                           std::shared_ptr<const CronServiceImpl> impl) {
  // The prefix ends in a slash and the method name is appended directly, giving
  // "/qorin.agent.v1.CronService/ListCronEntries". This is the path form gRPC clients send, so a
  // misspelt name here would leave that method unreachable.
  const std::string prefix = "/qorin.agent.v1.CronService/";
  routes.add(prefix + "ListCronEntries", method_route(impl, &CronServiceImpl::list_cron_entries));
  routes.add(prefix + "CreateCronEntry", method_route(impl, &CronServiceImpl::create_cron_entry));
  routes.add(prefix + "UpdateCronEntry", method_route(impl, &CronServiceImpl::update_cron_entry));
  routes.add(prefix + "DeleteCronEntry", method_route(impl, &CronServiceImpl::delete_cron_entry));
  routes.add(prefix + "SetCronEntryEnabled",
             method_route(impl, &CronServiceImpl::set_cron_entry_enabled));
  routes.add(prefix + "GetCronEntryOutput",
             method_route(impl, &CronServiceImpl::get_cron_entry_output));
  routes.add(prefix + "GetCronEnvironment",
             method_route(impl, &CronServiceImpl::get_cron_environment));
  routes.add(prefix + "SetCronEnvironment",
             method_route(impl, &CronServiceImpl::set_cron_environment));
  routes.add(prefix + "SetAccountCronSuspended",
             method_route(impl, &CronServiceImpl::set_account_cron_suspended));
}

}  // namespace qorin::agent::services
