/*
 * Builds an AgentError, whose int32 code is the enum's own number (NotFound becomes 3), and the
 * UNIMPLEMENTED status for file methods that are not served.
 */
#include "agent/rpc/envelope.hpp"

#include <utility>

namespace qorin::agent::rpc {

v1::AgentError make_agent_error(AgentErrorCode code, std::string message, std::string detail) {
  v1::AgentError error;
  error.set_code(static_cast<std::int32_t>(code));
  error.set_message(std::move(message));
  error.set_detail(std::move(detail));
  return error;
}

grpc::Status files_unimplemented() {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::string(kFilesUnimplementedText));
}

}  // namespace qorin::agent::rpc
