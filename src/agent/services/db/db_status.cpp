/*
 * Translates a database error into the code and text of a reply; three kinds get a code of their
 * own and the rest share one.
 */
#include "agent/services/db/db_status.hpp"

#include "agent/rpc/envelope.hpp"

namespace qorin::agent::services::db_status {

v1::AgentError to_agent_error(const ops::db::DbError& error) {
  using K = ops::db::DbError::Kind;
  // The starting value is also the answer for the kinds that just break below, and for a value no
  // case names.
  rpc::AgentErrorCode code = rpc::AgentErrorCode::HostFailure;
  switch (error.kind()) {
    case K::AlreadyExists:
      code = rpc::AgentErrorCode::AlreadyExists;
      break;
    case K::NotFound:
      code = rpc::AgentErrorCode::NotFound;
      break;
    case K::UsersUsedUp:
      code = rpc::AgentErrorCode::AllowanceUsedUp;
      break;
    case K::ClientFailed:
    case K::StatementRefused:
    case K::ClientNotStarted:
    case K::ClientKilled:
    case K::OutputUnreadable:
    case K::ConnectionRefused:
      break;
  }
  return rpc::make_agent_error(code, error.to_string());
}

}  // namespace qorin::agent::services::db_status
