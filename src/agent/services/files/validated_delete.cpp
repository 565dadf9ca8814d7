/*
 * Turns a delete request into typed input for the file operation, or into the error to answer
 * with; the first failing check decides.
 */
#include "agent/services/files/validated_delete.hpp"

#include "agent/rpc/envelope.hpp"
#include "agent/services/wire/validated_account.hpp"
#include "core/validation/fs.hpp"

namespace qorin::agent::services {

core::Result<ops::files::DeleteEntryInput, v1::AgentError> validated_delete(
    const v1::DeleteEntryRequest& request) {
  auto invalid = [](std::string message) {
    return core::Err{
        rpc::make_agent_error(rpc::AgentErrorCode::InvalidArgument, std::move(message))};
  };
  auto account = validated_account(request.account_username());
  // Passed on unchanged, because validated_account already yields an agent error; the path parser
  // has its own error type, so only its text is kept.
  if (!account) return core::Err{std::move(account).error()};
  auto path = core::validation::RelativePath::parse(request.path());
  if (!path) return invalid(path.error().message());
  if (request.recursive()) {
    return invalid("recursive removal is not implemented; this rpc removes one file");
  }
  return ops::files::DeleteEntryInput{std::move(account).value(), std::move(path).value()};
}

}  // namespace qorin::agent::services
