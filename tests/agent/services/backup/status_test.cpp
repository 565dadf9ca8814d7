// Every backup failure's reply code; the message is the error's text and
// the detail stays empty.
#include <gtest/gtest.h>

#include <map>

#include "agent/services/backup/backup_status.hpp"

namespace qorin::agent::services::backup_status {
namespace {

using ops::backup::BackupError;
using K = BackupError::Kind;

// Pins the reply code of each backup error kind in one table, then converts an error of each kind
// and compares code, message and detail. A last check covers an error that carries data of its
// own.
TEST(BackupStatus, CodeOfEveryKind) {
  const std::map<K, int> codes = {
      {K::ToolNotExecutable, 5},       {K::Busy, 9},
      {K::AlreadyExists, 2},           {K::RootNotRootOnly, 4},
      {K::RootUnusable, 5},            {K::UnmintedArtifactName, 4},
      {K::ScratchUnusable, 5},         {K::ScratchSpaceUnmeasured, 5},
      {K::ScratchTooSmall, 5},         {K::DatabasesUnlisted, 5},
      {K::DumpFailed, 5},              {K::DumpOverCeiling, 4},
      {K::ArchiverFailed, 5},          {K::ArchiveOverCeiling, 4},
      {K::ManifestFailed, 5},          {K::ChecksumUnreadable, 5},
      {K::HomeUnmeasured, 5},          {K::PublishFailed, 5},
      {K::NoSuchBackup, 3},            {K::DeleteFailed, 5},
      {K::ChecksumMismatch, 4},        {K::UnsupportedManifestVersion, 4},
      {K::ForeignAccount, 1},          {K::ManifestSidecarMismatch, 4},
      {K::MemberOutsideLayout, 1},     {K::UnlistedDatabase, 1},
      {K::DumpChecksumMismatch, 4},    {K::DropFailed, 5},
      {K::LoadFailed, 5},              {K::StagingUnusable, 5},
      {K::IdentityUnavailable, 5},     {K::IdentityChanged, 5},
      {K::RolledBack, 5},              {K::RollbackIncomplete, 5},
      {K::HomeParked, 5},              {K::EndpointNotHttps, 1},
      {K::ObjectMissing, 3},           {K::DestinationFailed, 5},
      {K::QuotaTooSmall, 4},           {K::OnlyCopiesPiledUp, 4},
      {K::ReloadPending, 9},           {K::StatementTooLong, 4},
      {K::PathTooLong, 4},             {K::NoSpareConnection, 9},
  };
  // Map keys are unique, so the size is the number of distinct kinds listed. A kind counted in
  // kKinds but given no row stops the test here, and so does a row entered twice, because the map
  // keeps only one of them.
  ASSERT_EQ(codes.size(), static_cast<std::size_t>(BackupError::kKinds));
  for (const auto& [kind, code] : codes) {
    const BackupError error(kind);
    const v1::AgentError reply = to_agent_error(error);
    EXPECT_EQ(reply.code(), code) << static_cast<int>(kind);
    // Compared with the error's own text, so the loop proves that the message passes through
    // unchanged, not how it is worded.
    EXPECT_EQ(reply.message(), error.to_string());
    EXPECT_TRUE(reply.detail().empty());
  }
  // The loop builds its errors from the kind alone; this one also carries a member path, which
  // must reach the reply's message.
  const auto scan = to_agent_error(BackupError::member_outside_layout("home/../x"));
  EXPECT_EQ(scan.message(), "the archive holds a member outside its layout: home/../x");
}

}  // namespace
}  // namespace qorin::agent::services::backup_status
