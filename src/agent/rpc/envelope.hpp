#pragma once

// The reply envelope shared by every method: each reply carries either the
// method's result or an AgentError in its `result` oneof, and the call ends
// with the status OK. Only a few answers are gRPC statuses of their own.

#include <cstdint>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "agent/v1/common.pb.h"

namespace qorin::agent::rpc {

// The values of AgentError.code (an int32 on the wire); 0 is never sent.
enum class AgentErrorCode : std::int32_t {
  InvalidArgument = 1,
  AlreadyExists = 2,
  NotFound = 3,
  Rejected = 4,
  HostFailure = 5,
  LogStreamDropped = 6,
  LogStreamIdle = 7,
  Unsupported = 8,
  Busy = 9,
  AllowanceUsedUp = 10,
};

v1::AgentError make_agent_error(AgentErrorCode code, std::string message, std::string detail = {});

// A reply (or stream item) whose `error` arm holds the given error. Works for
// every reply type of the protocol: each names its error arm `error`.
template <class Reply>
Reply error_reply(AgentErrorCode code, std::string message, std::string detail = {}) {
  Reply reply;
  *reply.mutable_error() = make_agent_error(code, std::move(message), std::move(detail));
  return reply;
}

// The answer of the FilesService methods that this agent does not serve.
inline constexpr std::string_view kFilesUnimplementedText =
    "this agent implements FilesService.WriteFile and FilesService.DeleteEntry only; "
    "see proto/agent/v1/files.proto";

// UNIMPLEMENTED with kFilesUnimplementedText.
grpc::Status files_unimplemented();

}  // namespace qorin::agent::rpc
