/*
 * Turns a failed SFTP login operation into the error sent in the reply: the failure's kind picks
 * the code and its own text becomes the message.
 */
#include "agent/services/sftp/sftp_status.hpp"

#include "agent/rpc/envelope.hpp"

namespace qorin::agent::services::sftp_status {

v1::AgentError to_agent_error(const ops::sftp::SftpError& error) {
  using K = ops::sftp::SftpError::Kind;
  using C = rpc::AgentErrorCode;
  C code = C::HostFailure;
  switch (error.kind()) {
    case K::UserExists:
      code = C::AlreadyExists;
      break;
    case K::UserNotFound:
    case K::AccountMissing:
      code = C::NotFound;
      break;
    case K::PasswordRefused:
      code = C::Rejected;
      break;
    case K::Busy:
      code = C::Busy;
      break;
    // These kinds keep the HostFailure set before the switch. With no default label, a compiler
    // that warns about unhandled enumerators can point out a newly added kind.
    case K::ToolFailed:
    case K::PasswordStatusUnreadable:
    case K::LockNotRestored:
    case K::JailFailed:
    case K::IdentityChanged:
      break;
  }
  return rpc::make_agent_error(code, error.to_string());
}

}  // namespace qorin::agent::services::sftp_status
