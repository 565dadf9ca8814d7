/*
 * Maps a failed cron operation to the error a reply carries: to_agent_error takes the text as it
 * stands and lets code_of choose the code from the kind alone.
 */
#include "agent/services/cron/cron_status.hpp"

#include "agent/rpc/envelope.hpp"

namespace qorin::agent::services::cron_status {

namespace {

rpc::AgentErrorCode code_of(ops::cron::CronError::Kind kind) {
  using K = ops::cron::CronError::Kind;
  using C = rpc::AgentErrorCode;
  switch (kind) {
    case K::EntryExists:
      return C::AlreadyExists;
    case K::NoSuchEntry:
      return C::NotFound;
    case K::AllowanceUsedUp:
      return C::AllowanceUsedUp;
    // The request's own value, which the service's validation names first.
    case K::UnwritableVariable:
      return C::InvalidArgument;
    case K::Privileged:
    case K::CrontabRefused:
    case K::CommandFileNotWritten:
    case K::FilesUnreadable:
    case K::FilesNotRemoved:
    case K::NoEntryId:
      return C::HostFailure;
  }
  // Reached only when the kind matches no case above. With no default label, a compiler that warns
  // about unhandled enumerators can still point out a newly added kind.
  return C::HostFailure;
}

}  // namespace

v1::AgentError to_agent_error(const ops::cron::CronError& error) {
  return rpc::make_agent_error(code_of(error.kind()), error.message());
}

}  // namespace qorin::agent::services::cron_status
