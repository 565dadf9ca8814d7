/*
 * Serves the SFTP user changes, each in the same steps: validate the request, refuse at once if
 * that fails, name the account the work belongs to, then let answer run the operation and reply.
 * The operations use the validated values, not the raw request fields. Each closure owns its input
 * and a share of the host, so it can outlive both the request and the service. Registration also
 * adds the route for login locking, which the same class implements.
 */
#include "agent/services/sftp/sftp_service.hpp"

#include <string>
#include <utility>

#include "agent/services/sftp/sftp_status.hpp"
#include "agent/services/sftp/validated_creation.hpp"
#include "agent/services/sftp/validated_password_change.hpp"
#include "agent/services/sftp/validated_sftp_user.hpp"
#include "ops/sftp/sftp.hpp"

namespace qorin::agent::services {

void SftpServiceImpl::create_sftp_user(server::CallHandle call,
                                       const v1::CreateSftpUserRequest& request,
                                       Done<v1::CreateSftpUserResponse> done,
                                       server::BlockingPool& pool) const {
  auto creation = sftp::validated_creation(request);
  if (!creation) return refuse(std::move(creation).error(), done);
  // The reply is prepared before the work because creation is moved into the closure below. It
  // carries the validated user name and is sent only if the operation succeeds.
  v1::CreateSftpUserOk ok;
  ok.set_user_name(creation->username.str());
  // The account is copied in a statement of its own. Function arguments are evaluated in no fixed
  // order, so reading creation->account inside the answer call could find it already moved from.
  ForAccount who{creation->account};
  answer<v1::CreateSftpUserResponse>(
      std::move(call), std::move(who), labels::kSftp, &sftp_status::to_agent_error,
      [host = host_, adapter = adapter_, creation = std::move(creation).value()] {
        return ops::sftp::create_sftp_user(*host, *adapter, creation);
      },
      [ok = std::move(ok)] { return ok; }, std::move(done), pool);
}

void SftpServiceImpl::set_sftp_password(server::CallHandle call,
                                        const v1::SetSftpPasswordRequest& request,
                                        Done<v1::SetSftpPasswordResponse> done,
                                        server::BlockingPool& pool) const {
  // Validation yields account, user name and password as one value, so the operation cannot run
  // with only some of them checked.
  auto change = sftp::validated_password_change(request);
  if (!change) return refuse(std::move(change).error(), done);
  ForAccount who{change->account};
  answer<v1::SetSftpPasswordResponse>(
      std::move(call), std::move(who), labels::kSftp, &sftp_status::to_agent_error,
      [host = host_, adapter = adapter_, change = std::move(change).value()] {
        // The closure owns these three values, password included, so nothing here refers back to
        // the request.
        return ops::sftp::set_sftp_password(*host, *adapter, change.account, change.username,
                                            change.password);
      },
      empty_ok<v1::SetSftpPasswordOk>, std::move(done), pool);
}

void SftpServiceImpl::delete_sftp_user(server::CallHandle call,
                                       const v1::DeleteSftpUserRequest& request,
                                       Done<v1::DeleteSftpUserResponse> done,
                                       server::BlockingPool& pool) const {
  // Both names are validated together, and the result supplies the account and the login that the
  // deletion uses.
  auto user = sftp::validated_sftp_user(request.account_username(), request.sftp_username());
  if (!user) return refuse(std::move(user).error(), done);
  ForAccount who{user->account};
  answer<v1::DeleteSftpUserResponse>(
      std::move(call), std::move(who), labels::kSftp, &sftp_status::to_agent_error,
      [host = host_, adapter = adapter_, user = std::move(user).value()] {
        // The operation gives no value on success, so the reply is an empty ok message made by
        // empty_ok.
        return ops::sftp::delete_sftp_user(*host, *adapter, user.account, user.login);
      },
      empty_ok<v1::DeleteSftpUserOk>, std::move(done), pool);
}

// The four handlers are built from copies of impl and therefore share one service and its hosts.
void register_sftp_service(server::RouteTable& routes, std::shared_ptr<const SftpServiceImpl> impl) {
  // The method names appended below complete the gRPC paths and must match the proto service, or
  // calls will not reach these handlers.
  const std::string prefix = "/qorin.agent.v1.SftpService/";
  routes.add(prefix + "CreateSftpUser", method_route(impl, &SftpServiceImpl::create_sftp_user));
  routes.add(prefix + "SetSftpPassword", method_route(impl, &SftpServiceImpl::set_sftp_password));
  routes.add(prefix + "DeleteSftpUser", method_route(impl, &SftpServiceImpl::delete_sftp_user));
  routes.add(prefix + "SetAccountLoginsLocked",
             method_route(impl, &SftpServiceImpl::set_account_logins_locked));
}

}  // namespace qorin::agent::services
