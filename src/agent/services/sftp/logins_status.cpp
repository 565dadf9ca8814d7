/*
 * Translates a login-locking error into an AgentError: the kind selects the code, and the error's
 * text becomes the message.
 */
#include "agent/services/sftp/logins_status.hpp"

#include "agent/rpc/envelope.hpp"

namespace qorin::agent::services::logins_status {

v1::AgentError to_agent_error(const ops::logins::LoginsError& error) {
  using Kind = ops::logins::LoginsError::Kind;
  rpc::AgentErrorCode code = rpc::AgentErrorCode::HostFailure;
  // The remaining kinds are listed without a default label, so compilers that check enum switches
  // can report a new kind. Until it is listed, it keeps HostFailure.
  switch (error.kind()) {
    case Kind::AccountUnreadable:
      code = rpc::AgentErrorCode::NotFound;
      break;
    case Kind::Busy:
      code = rpc::AgentErrorCode::Busy;
      break;
    case Kind::ToolFailed:
    case Kind::StatusUnreadable:
    case Kind::RootAccount:
    case Kind::ForeignHome:
    case Kind::CullFailed:
    case Kind::CullIncomplete:
      break;
  }
  return rpc::make_agent_error(code, error.to_string());
}

}  // namespace qorin::agent::services::logins_status
