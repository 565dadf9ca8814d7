/*
 * Pins down what a caller sees when a call fails: the number behind each error code, the bytes of
 * an error reply, and the status text for files methods that are not served. Replies are encoded
 * as well as inspected, so a moved tag shows up as a changed byte.
 */
#include "agent/rpc/envelope.hpp"

#include <gtest/gtest.h>

#include "agent/rpc/wire.hpp"
#include "agent/v1/backup.pb.h"
#include "agent/v1/files.pb.h"
#include "agent/v1/sites.pb.h"
#include "wire_testing.hpp"

namespace qorin::agent::rpc {
namespace {

using testing::H;

TEST(Envelope, ErrorCodesHaveTheirWireValues) {
  const std::pair<AgentErrorCode, int> codes[] = {
      {AgentErrorCode::InvalidArgument, 1}, {AgentErrorCode::AlreadyExists, 2},
      {AgentErrorCode::NotFound, 3},        {AgentErrorCode::Rejected, 4},
      {AgentErrorCode::HostFailure, 5},     {AgentErrorCode::LogStreamDropped, 6},
      {AgentErrorCode::LogStreamIdle, 7},   {AgentErrorCode::Unsupported, 8},
      {AgentErrorCode::Busy, 9},            {AgentErrorCode::AllowanceUsedUp, 10},
  };
  for (auto [code, value] : codes) {
    EXPECT_EQ(make_agent_error(code, "x").code(), value);
  }
}

TEST(Envelope, ErrorReplySetsOnlyTheErrorArm) {
  auto reply = error_reply<v1::DeleteSiteResponse>(AgentErrorCode::Busy, "m");
  // 12 is tag 2, length-delimited, and 05 its length; inside, 08 09 is code 9 and 12 01 6D the
  // message "m". The unset detail adds no bytes.
  EXPECT_EQ(H(encode_message(reply)), "12 05 08 09 12 01 6D");

  auto item = error_reply<v1::CreateBackupResponse>(AgentErrorCode::HostFailure, "failed", "tool output");
  EXPECT_EQ(item.result_case(), v1::CreateBackupResponse::kError);
  EXPECT_EQ(item.error().detail(), "tool output");
  // 1A is tag 3, length-delimited (3 * 8 + 2): progress and ok hold tags 1 and 2 here.
  EXPECT_EQ(encode_message(item)[0], '\x1A');
}

TEST(Envelope, UnservedFilesMethodsAnswerUnimplementedWithTheirText) {
  grpc::Status status = files_unimplemented();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(),
            "this agent implements FilesService.WriteFile and FilesService.DeleteEntry only; "
            "see proto/agent/v1/files.proto");
  // The text names the definition file; keep that file where it says.
  EXPECT_EQ(v1::WriteFileRequest::descriptor()->file()->name(), "agent/v1/files.proto");
}

}  // namespace
}  // namespace qorin::agent::rpc
