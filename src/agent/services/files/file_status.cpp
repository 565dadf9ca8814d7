/*
 * Sorts a failed file operation into one of three agent error codes by its reply code and pairs
 * that code with the error's own text.
 */
#include "agent/services/files/file_status.hpp"

#include "agent/rpc/envelope.hpp"

namespace qorin::agent::services::file_status {

v1::AgentError to_agent_error(const ops::files::FilesOpError& error) {
  // The switch has no default, so a value outside the three enumerators keeps HostFailure.
  rpc::AgentErrorCode code = rpc::AgentErrorCode::HostFailure;
  switch (ops::files::reply_code(error)) {
    case ops::files::FilesReplyCode::NotFound:
      code = rpc::AgentErrorCode::NotFound;
      break;
    case ops::files::FilesReplyCode::Rejected:
      code = rpc::AgentErrorCode::Rejected;
      break;
    case ops::files::FilesReplyCode::HostFailure:
      code = rpc::AgentErrorCode::HostFailure;
      break;
  }
  return rpc::make_agent_error(code, error.message());
}

}  // namespace qorin::agent::services::file_status
