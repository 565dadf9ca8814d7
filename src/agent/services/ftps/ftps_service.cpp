/*
 * Carries FTPS requests from the route table to the operations in ops::ftps and their results
 * back. A method that reads input checks it first and hands a refusal straight to done. Otherwise
 * it gives answer a closure with the work, the function that turns an FtpsError into a reply
 * error, and a function that builds the Ok message. The closures capture the checked values and a
 * share of the host, not the request. A call changes nothing in the service object, so the methods
 * need no order among themselves.
 */
#include "agent/services/ftps/ftps_service.hpp"

#include <string>
#include <utility>

#include "agent/services/ftps/ftps_status.hpp"
#include "agent/services/ftps/ftps_status_fields.hpp"
#include "agent/services/ftps/ftps_validation.hpp"
#include "ops/ftps/ftps.hpp"
#include "ops/ftps/ftps_logins.hpp"

namespace qorin::agent::services {

namespace {

// Ok has to be written out at each use, since there is no argument to deduce it from. The returned
// function captures nothing and goes through FtpsStatusFields, so the four daemon replies are
// filled by one mapping and cannot drift apart.
template <class Ok>
auto status_reply() {
  return [](const ops::ftps::FtpsState& state) {
    return ftps::FtpsStatusFields::from_state(state).to_message<Ok>();
  };
}

}  // namespace

void FtpsServiceImpl::enable_ftps(server::CallHandle call, const v1::EnableFtpsRequest& request,
                                  Done<v1::EnableFtpsResponse> done,
                                  server::BlockingPool& pool) const {
  auto configuration = ftps::validated_ftps_configuration(request);
  // done is passed on without a move here; only the accepted path gives it away, in the answer
  // call.
  if (!configuration) return refuse(std::move(configuration).error(), done);
  // The closure copies the shared_ptr, which keeps the host alive for the work even if the service
  // object goes first. adapter is a bare pointer and relies on the adapter living as long as the
  // process.
  answer<v1::EnableFtpsResponse>(
      std::move(call), labels::kFtps, &ftps_status::to_agent_error,
      [host = host_, adapter = adapter_, configuration = std::move(configuration).value()] {
        return ops::ftps::enable_ftps(*host, *adapter, configuration);
      },
      status_reply<v1::EnableFtpsOk>(), std::move(done), pool);
}

void FtpsServiceImpl::disable_ftps(server::CallHandle call, const v1::DisableFtpsRequest&,
                                   Done<v1::DisableFtpsResponse> done,
                                   server::BlockingPool& pool) const {
  // Nothing is read from the request, so there is no refusal path.
  answer<v1::DisableFtpsResponse>(
      std::move(call), labels::kFtps, &ftps_status::to_agent_error,
      [host = host_, adapter = adapter_] { return ops::ftps::disable_ftps(*host, *adapter); },
      status_reply<v1::DisableFtpsOk>(), std::move(done), pool);
}

void FtpsServiceImpl::get_ftps_status(server::CallHandle call,
                                      const v1::GetFtpsStatusRequest& request,
                                      Done<v1::GetFtpsStatusResponse> done,
                                      server::BlockingPool& pool) const {
  auto domain = ftps::validated_hostname(request.hostname());
  // This tests the check, not the name: an empty host name passes as an empty optional, and the
  // operation receives it like that.
  if (!domain) return refuse(std::move(domain).error(), done);
  // The status read goes under its own label, kFtpsStatus; the other methods use kFtps.
  answer<v1::GetFtpsStatusResponse>(
      std::move(call), labels::kFtpsStatus, &ftps_status::to_agent_error,
      [host = host_, adapter = adapter_, domain = std::move(domain).value()] {
        return ops::ftps::get_ftps_status(*host, *adapter, domain);
      },
      status_reply<v1::GetFtpsStatusOk>(), std::move(done), pool);
}

void FtpsServiceImpl::reload_ftps_tls(server::CallHandle call, const v1::ReloadFtpsTlsRequest&,
                                      Done<v1::ReloadFtpsTlsResponse> done,
                                      server::BlockingPool& pool) const {
  answer<v1::ReloadFtpsTlsResponse>(
      std::move(call), labels::kFtps, &ftps_status::to_agent_error,
      [host = host_, adapter = adapter_] { return ops::ftps::reload_ftps_tls(*host, *adapter); },
      status_reply<v1::ReloadFtpsTlsOk>(), std::move(done), pool);
}

void FtpsServiceImpl::create_ftps_user(server::CallHandle call,
                                       const v1::CreateFtpsUserRequest& request,
                                       Done<v1::CreateFtpsUserResponse> done,
                                       server::BlockingPool& pool) const {
  auto creation = ftps::validated_ftps_creation(request.account_username(), request.ftps_username(),
                                                request.password());
  if (!creation) return refuse(std::move(creation).error(), done);
  // The reply is prepared before the work, while the checked values are still here, because the
  // closure below takes them by move. For account alice and suffix web it holds alice_web.
  v1::CreateFtpsUserOk ok;
  ok.set_user_name(creation->username.str());
  // Built in a statement of its own: among the arguments of answer, creation->account could be
  // read after the closure has moved creation, as C++ leaves the order of argument evaluation
  // open.
  ForAccount who{creation->account};
  answer<v1::CreateFtpsUserResponse>(
      std::move(call), std::move(who), labels::kFtps, &ftps_status::to_agent_error,
      [host = host_, adapter = adapter_, creation = std::move(creation).value()] {
        return ops::ftps::create_ftps_user(*host, *adapter, creation);
      },
      [ok = std::move(ok)] { return ok; }, std::move(done), pool);
}

void FtpsServiceImpl::set_ftps_password(server::CallHandle call,
                                        const v1::SetFtpsPasswordRequest& request,
                                        Done<v1::SetFtpsPasswordResponse> done,
                                        server::BlockingPool& pool) const {
  auto change = ftps::validated_ftps_password_change(request.account_username(),
                                                     request.ftps_username(), request.password());
  if (!change) return refuse(std::move(change).error(), done);
  // Must stay ahead of the answer call, whose closure moves change away.
  ForAccount who{change->account};
  answer<v1::SetFtpsPasswordResponse>(
      std::move(call), std::move(who), labels::kFtps, &ftps_status::to_agent_error,
      [host = host_, adapter = adapter_, change = std::move(change).value()] {
        // The account, login and password are handed over one by one, though they were checked as
        // one FtpsUserRequest; create_ftps_user passes that object whole.
        return ops::ftps::set_ftps_password(*host, *adapter, change.account, change.username,
                                            change.password);
      },
      empty_ok<v1::SetFtpsPasswordOk>, std::move(done), pool);
}

void FtpsServiceImpl::delete_ftps_user(server::CallHandle call,
                                       const v1::DeleteFtpsUserRequest& request,
                                       Done<v1::DeleteFtpsUserResponse> done,
                                       server::BlockingPool& pool) const {
  // Only the two names are checked, and no password is read for a deletion.
  auto user = ftps::validated_ftps_user(request.account_username(), request.ftps_username());
  if (!user) return refuse(std::move(user).error(), done);
  ForAccount who{user->account};
  answer<v1::DeleteFtpsUserResponse>(
      std::move(call), std::move(who), labels::kFtps, &ftps_status::to_agent_error,
      [host = host_, adapter = adapter_, user = std::move(user).value()] {
        return ops::ftps::delete_ftps_user(*host, *adapter, user.account, user.login);
      },
      empty_ok<v1::DeleteFtpsUserOk>, std::move(done), pool);
}

void register_ftps_service(server::RouteTable& routes, std::shared_ptr<const FtpsServiceImpl> impl) {
  // The slash at the end belongs to the prefix: the first route becomes
  // /qorin.agent.v1.FtpsService/EnableFtps. Callers use these paths, so changing a name here cuts
  // off those that still send the old one.
  const std::string prefix = "/qorin.agent.v1.FtpsService/";
  // impl is passed without a move in each line, since the routes after it need it too.
  routes.add(prefix + "EnableFtps", method_route(impl, &FtpsServiceImpl::enable_ftps));
  routes.add(prefix + "DisableFtps", method_route(impl, &FtpsServiceImpl::disable_ftps));
  routes.add(prefix + "GetFtpsStatus", method_route(impl, &FtpsServiceImpl::get_ftps_status));
  routes.add(prefix + "ReloadFtpsTls", method_route(impl, &FtpsServiceImpl::reload_ftps_tls));
  routes.add(prefix + "CreateFtpsUser", method_route(impl, &FtpsServiceImpl::create_ftps_user));
  routes.add(prefix + "SetFtpsPassword", method_route(impl, &FtpsServiceImpl::set_ftps_password));
  routes.add(prefix + "DeleteFtpsUser", method_route(impl, &FtpsServiceImpl::delete_ftps_user));
}

}  // namespace qorin::agent::services
