/*
 * Turns a backup failure into the error a reply carries. The failure's kind picks the wire code
 * through one switch, and its own text becomes the message. Several kinds share a code, so a
 * client that needs the exact cause finds it only in the text.
 */
#include "agent/services/backup/backup_status.hpp"

#include "agent/rpc/envelope.hpp"

namespace qorin::agent::services::backup_status {

namespace {

rpc::AgentErrorCode code_of(ops::backup::BackupError::Kind kind) {
  using K = ops::backup::BackupError::Kind;
  using C = rpc::AgentErrorCode;
  // There is no default label, so a compiler that warns about unhandled enumerators can point at a
  // kind added later but not placed here.
  switch (kind) {
    case K::Busy:
      return C::Busy;
    case K::AlreadyExists:
      return C::AlreadyExists;
    case K::NoSuchBackup:
    case K::ObjectMissing:
      return C::NotFound;
    case K::ForeignAccount:
    case K::MemberOutsideLayout:
    case K::UnlistedDatabase:
    case K::EndpointNotHttps:
      return C::InvalidArgument;
    case K::RootNotRootOnly:
    case K::UnmintedArtifactName:
    case K::DumpOverCeiling:
    case K::ArchiveOverCeiling:
    case K::ChecksumMismatch:
    case K::UnsupportedManifestVersion:
    case K::ManifestSidecarMismatch:
    case K::DumpChecksumMismatch:
    case K::QuotaTooSmall:
    case K::OnlyCopiesPiledUp:
    case K::StatementTooLong:
    case K::PathTooLong:
      return C::Rejected;
    // Both share Busy's code, so a client branching on the code treats a pending reload like a
    // busy backup.
    case K::ReloadPending:
    case K::NoSpareConnection:
      return C::Busy;
    case K::ToolNotExecutable:
    case K::RootUnusable:
    case K::ScratchUnusable:
    case K::ScratchSpaceUnmeasured:
    case K::ScratchTooSmall:
    case K::DatabasesUnlisted:
    case K::DumpFailed:
    case K::ArchiverFailed:
    case K::ManifestFailed:
    case K::ChecksumUnreadable:
    case K::HomeUnmeasured:
    case K::PublishFailed:
    case K::DeleteFailed:
    case K::DropFailed:
    case K::LoadFailed:
    case K::StagingUnusable:
    case K::IdentityUnavailable:
    case K::IdentityChanged:
    case K::RolledBack:
    case K::RollbackIncomplete:
    case K::HomeParked:
    case K::DestinationFailed:
      return C::HostFailure;
  }
  // Reached only when the kind holds a value that no case names; without this return such a value
  // would run off the end of the function.
  return C::HostFailure;
}

}  // namespace

v1::AgentError to_agent_error(const ops::backup::BackupError& error) {
  return rpc::make_agent_error(code_of(error.kind()), error.to_string());
}

}  // namespace qorin::agent::services::backup_status
