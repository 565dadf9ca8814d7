/*
 * Builds the checked login request for both creating a login and changing its password. One
 * template serves the two message types through the accessors they share, so both go through the
 * same checks in the same order.
 */
#include "agent/services/sftp/validated_creation.hpp"

#include "agent/services/sftp/validated_credential.hpp"
#include "agent/services/sftp/validated_password_change.hpp"
#include "agent/services/sftp/validated_sftp_user.hpp"

namespace qorin::agent::services::sftp {
namespace {

// Both requests name a login and carry its new password, checked alike.
template <class Request>
core::Result<ops::sftp::model::SftpUserRequest, v1::AgentError> validated_user_request(
    const Request& request) {
  // The login is checked before the password, so a request wrong in both is answered with the
  // login's refusal.
  auto user = validated_sftp_user(request.account_username(), request.sftp_username());
  if (!user) return core::Err{std::move(user).error()};
  auto password = validated_credential(request.password());
  if (!password) return core::Err{std::move(password).error()};
  // Both results hold a value here, and neither is read after its parts are moved out.
  return ops::sftp::model::SftpUserRequest{std::move(user->account), std::move(user->login),
                                           std::move(password).value()};
}

}  // namespace

core::Result<ops::sftp::model::SftpUserRequest, v1::AgentError> validated_creation(
    const v1::CreateSftpUserRequest& request) {
  return validated_user_request(request);
}

core::Result<ops::sftp::model::SftpUserRequest, v1::AgentError> validated_password_change(
    const v1::SetSftpPasswordRequest& request) {
  return validated_user_request(request);
}

}  // namespace qorin::agent::services::sftp
