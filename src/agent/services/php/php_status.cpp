/*
 * Translates a PHP operation error into an AgentError by visiting the error's variant. Mapping
 * chooses a code and an optional detail for the alternative held, and to_agent_error joins them
 * with the error's own message.
 */
#include "agent/services/php/php_status.hpp"

#include <string>

#include "agent/rpc/envelope.hpp"

namespace qorin::agent::services::php_status {

namespace {

using rpc::AgentErrorCode;
using E = ops::php::PhpOpError;

struct CodeAndDetail {
  AgentErrorCode code;
  std::string detail;
};

// There is no catch-all overload, so a new alternative in the error's variant does not compile
// until a code is chosen for it.
struct Mapping {
  CodeAndDetail operator()(const E::UnsupportedVersion&) const {
    return {AgentErrorCode::InvalidArgument, {}};
  }
  CodeAndDetail operator()(const E::NotInstalled&) const { return {AgentErrorCode::Rejected, {}}; }
  CodeAndDetail operator()(const E::SettingNotAllowed&) const {
    return {AgentErrorCode::InvalidArgument, {}};
  }
  CodeAndDetail operator()(const E::InvalidValue&) const {
    return {AgentErrorCode::InvalidArgument, {}};
  }
  CodeAndDetail operator()(const E::ExceedsMaximum&) const {
    return {AgentErrorCode::InvalidArgument, {}};
  }
  CodeAndDetail operator()(const E::ControlCharacter&) const {
    return {AgentErrorCode::InvalidArgument, {}};
  }
  CodeAndDetail operator()(const E::WorkerBudget&) const {
    return {AgentErrorCode::InvalidArgument, {}};
  }
  CodeAndDetail operator()(const E::WorkerConnections&) const {
    return {AgentErrorCode::InvalidArgument, {}};
  }
  CodeAndDetail operator()(const E::Render&) const { return {AgentErrorCode::HostFailure, {}}; }
  // The program's output goes into the detail, apart from the message. An output of "bad line",
  // for example, gives Rejected with the detail "bad line", while the same output from Reload
  // gives HostFailure.
  CodeAndDetail operator()(const E::Validation& e) const {
    return {AgentErrorCode::Rejected, e.output};
  }
  CodeAndDetail operator()(const E::Reload& e) const {
    return {AgentErrorCode::HostFailure, e.output};
  }
  CodeAndDetail operator()(const E::Write&) const { return {AgentErrorCode::HostFailure, {}}; }
  CodeAndDetail operator()(const E::PackageManager& e) const {
    return {AgentErrorCode::HostFailure, e.text};
  }
  CodeAndDetail operator()(const E::EnableService& e) const {
    return {AgentErrorCode::HostFailure, e.text};
  }
  CodeAndDetail operator()(const E::Busy&) const { return {AgentErrorCode::Busy, {}}; }
};

}  // namespace

v1::AgentError to_agent_error(const ops::php::PhpOpError& error) {
  // The overloads see the error as const and copy its text into mapped, so moving the detail out
  // afterwards leaves the error untouched.
  CodeAndDetail mapped = std::visit(Mapping{}, error.value());
  return rpc::make_agent_error(mapped.code, error.message(), std::move(mapped.detail));
}

}  // namespace qorin::agent::services::php_status
