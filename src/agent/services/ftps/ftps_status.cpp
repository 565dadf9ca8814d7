/*
 * Sorts FTPS errors into the reply's codes by kind and passes the error's text on as the message.
 */
#include "agent/services/ftps/ftps_status.hpp"

#include "agent/rpc/envelope.hpp"

namespace qorin::agent::services::ftps_status {

v1::AgentError to_agent_error(const ops::ftps::FtpsError& error) {
  using K = ops::ftps::FtpsError::Kind;
  using C = rpc::AgentErrorCode;
  // HostFailure is the starting value, so the last group of kinds only has to break.
  C code = C::HostFailure;
  switch (error.kind()) {
    case K::NoCertificate:
    case K::LoginNotFound:
    case K::AccountMissing:
      code = C::NotFound;
      break;
    case K::CandidateRefused:
    case K::PasswordRefused:
      code = C::Rejected;
      break;
    case K::LoginExists:
      code = C::AlreadyExists;
      break;
    case K::Busy:
      code = C::Busy;
      break;
    // Named one by one without a default label, so a compiler's enum-switch warning can point out
    // a kind that has no case yet.
    case K::ServiceManagerRefused:
    case K::NotAnswering:
    case K::ToolFailed:
    case K::RenderFailed:
    case K::ConfigUnreadable:
    case K::ConfigNotWritten:
    case K::JailFailed:
    case K::IdentityChanged:
    case K::PasswordStateUnreadable:
    case K::SuspensionNotRestored:
      break;
  }
  return rpc::make_agent_error(code, error.message());
}

}  // namespace qorin::agent::services::ftps_status
