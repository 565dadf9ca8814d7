/*
 * Maps each kind of site failure to a reply code and an optional detail by visiting the error's
 * variant, then adds the error's own message. The visitor has no catch-all overload, so a new kind
 * of failure does not compile until it is given a code here.
 */
#include "agent/services/sites/site_status.hpp"

#include <string>

#include "agent/rpc/envelope.hpp"

namespace qorin::agent::services::site_status {
namespace {

using rpc::AgentErrorCode;
using E = ops::sites::SitesOpError;

// The part of the reply that the failure's kind decides; to_agent_error takes the message from the
// error itself.
struct CodeAndDetail {
  AgentErrorCode code;
  std::string detail;
};

struct Mapping {
  CodeAndDetail operator()(const E::AlreadyExists&) const {
    return {AgentErrorCode::AlreadyExists, {}};
  }
  CodeAndDetail operator()(const E::NotFound&) const { return {AgentErrorCode::NotFound, {}}; }
  CodeAndDetail operator()(const E::Validation& e) const {
    return {AgentErrorCode::Rejected, e.text};
  }
  CodeAndDetail operator()(const E::Reload& e) const {
    return {AgentErrorCode::HostFailure, e.text};
  }
  CodeAndDetail operator()(const E::Render&) const { return {AgentErrorCode::HostFailure, {}}; }
  CodeAndDetail operator()(const E::Write&) const { return {AgentErrorCode::HostFailure, {}}; }
  CodeAndDetail operator()(const E::DocumentRoot&) const {
    return {AgentErrorCode::HostFailure, {}};
  }
  CodeAndDetail operator()(const E::LogDirectory&) const {
    return {AgentErrorCode::HostFailure, {}};
  }
  CodeAndDetail operator()(const E::OutsideHome&) const {
    return {AgentErrorCode::InvalidArgument, {}};
  }
  CodeAndDetail operator()(const E::PhpNotInstalled&) const {
    return {AgentErrorCode::Rejected, {}};
  }
  CodeAndDetail operator()(const E::ReadConfig&) const {
    return {AgentErrorCode::HostFailure, {}};
  }
  CodeAndDetail operator()(const E::ReadLog&) const { return {AgentErrorCode::HostFailure, {}}; }
  CodeAndDetail operator()(const E::NameTable&) const {
    return {AgentErrorCode::InvalidArgument, {}};
  }
};

}  // namespace

v1::AgentError to_agent_error(const ops::sites::SitesOpError& error) {
  // The visit sees a const error, so a detail is a copy of e.text. Moving it into the reply leaves
  // the error intact for message().
  CodeAndDetail mapped = std::visit(Mapping{}, error.value());
  return rpc::make_agent_error(mapped.code, error.message(), std::move(mapped.detail));
}

}  // namespace qorin::agent::services::site_status
