/*
 * Translates a certificate operation's failure into the error sent in the reply. The visitor picks
 * the code and any program output from the failure's alternative, and the message is then taken
 * from the error as a whole. There is no catch-all overload, so a new alternative needs its own
 * entry before this compiles.
 */
#include "agent/services/ssl/ssl_status.hpp"

#include <string>

#include "agent/rpc/envelope.hpp"

namespace qorin::agent::services::ssl_status {
namespace {

using rpc::AgentErrorCode;
using E = ops::ssl::SslOpError;

struct CodeAndDetail {
  AgentErrorCode code;
  std::string detail;
};

struct Mapping {
  CodeAndDetail operator()(const E::KeyMismatch&) const {
    return {AgentErrorCode::InvalidArgument, {}};
  }
  CodeAndDetail operator()(const E::CertificateUnparsable&) const {
    return {AgentErrorCode::InvalidArgument, {}};
  }
  CodeAndDetail operator()(const E::KeyUnparsable&) const {
    return {AgentErrorCode::InvalidArgument, {}};
  }
  // Kept apart from an unparsable certificate: that one blames the input, this one the host.
  CodeAndDetail operator()(const E::ExpiryUnreadable&) const {
    return {AgentErrorCode::HostFailure, {}};
  }
  CodeAndDetail operator()(const E::ToolFailed&) const { return {AgentErrorCode::HostFailure, {}}; }
  CodeAndDetail operator()(const E::SiteNotFound&) const { return {AgentErrorCode::NotFound, {}}; }
  CodeAndDetail operator()(const E::NoCertificate&) const {
    return {AgentErrorCode::NotFound, {}};
  }
  CodeAndDetail operator()(const E::AlreadyInstalled&) const {
    return {AgentErrorCode::AlreadyExists, {}};
  }
  CodeAndDetail operator()(const E::WriteMaterial&) const {
    return {AgentErrorCode::HostFailure, {}};
  }
  // The text is copied, as the visited error is const and still has to supply the message.
  CodeAndDetail operator()(const E::Validation& e) const {
    return {AgentErrorCode::Rejected, e.text};
  }
  CodeAndDetail operator()(const E::Reload& e) const {
    return {AgentErrorCode::HostFailure, e.text};
  }
  CodeAndDetail operator()(const E::Render&) const { return {AgentErrorCode::HostFailure, {}}; }
  CodeAndDetail operator()(const E::WriteSite&) const { return {AgentErrorCode::HostFailure, {}}; }
  // Shares its code with AlreadyInstalled, so only the message tells the two apart.
  CodeAndDetail operator()(const E::NameTaken&) const {
    return {AgentErrorCode::AlreadyExists, {}};
  }
};

}  // namespace

v1::AgentError to_agent_error(const ops::ssl::SslOpError& error) {
  // A Reload failure with text "x", for example, becomes HostFailure with detail "x".
  CodeAndDetail mapped = std::visit(Mapping{}, error.value());
  return rpc::make_agent_error(mapped.code, error.message(), std::move(mapped.detail));
}

}  // namespace qorin::agent::services::ssl_status
