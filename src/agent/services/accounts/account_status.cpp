/*
 * Translates an account operation's error into the protocol's error message, choosing the code
 * from the error's kind and taking the text from the error itself.
 */
#include "agent/services/accounts/account_status.hpp"

#include "agent/rpc/envelope.hpp"

namespace qorin::agent::services::account_status {

namespace {

using Kind = ops::accounts::AccountError::Kind;

rpc::AgentErrorCode code_of(Kind kind) {
  switch (kind) {
    case Kind::InvalidName:
      return rpc::AgentErrorCode::InvalidArgument;
    // Both kinds mean that the name is taken, by a live account or by what an earlier one left;
    // only the message tells them apart.
    case Kind::AlreadyExists:
    case Kind::Leftovers:
      return rpc::AgentErrorCode::AlreadyExists;
    case Kind::NotFound:
      return rpc::AgentErrorCode::NotFound;
    case Kind::Busy:
      return rpc::AgentErrorCode::Busy;
    // Listed without a default, so a compiler that checks switches can point at a newly added
    // kind.
    case Kind::CommandFailed:
    case Kind::CommandNotStarted:
    case Kind::UnreadableOutput:
    case Kind::PhpPools:
    case Kind::Databases:
    case Kind::Sites:
    case Kind::HostState:
    case Kind::Crontab:
    case Kind::LoginsInspection:
    case Kind::SftpLogins:
    case Kind::FtpsLogins:
    case Kind::Processes:
    case Kind::SiteRetirement:
      break;
  }
  return rpc::AgentErrorCode::HostFailure;
}

}  // namespace

v1::AgentError to_agent_error(const ops::accounts::AccountError& error) {
  return rpc::make_agent_error(code_of(error.kind()), error.to_string());
}

}  // namespace qorin::agent::services::account_status
