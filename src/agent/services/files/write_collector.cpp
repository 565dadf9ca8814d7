/*
 * Builds one write's input from the messages of a stream. accept() stores the header and appends
 * chunks; finish() comes after the last message, checks the stored header and moves the content
 * out, so it can be called only once.
 */
#include "agent/services/files/write_collector.hpp"

#include <fmt/format.h>

#include "agent/rpc/envelope.hpp"
#include "agent/services/wire/validated_account.hpp"
#include "core/validation/fs.hpp"

namespace qorin::agent::services {

namespace {

v1::AgentError invalid(std::string message) {
  return rpc::make_agent_error(rpc::AgentErrorCode::InvalidArgument, std::move(message));
}

// Only the nine permission bits: no set-user-id, set-group-id or sticky bit.
constexpr std::uint32_t kModeLimit = 512;

}  // namespace

core::Result<void, v1::AgentError> WriteCollector::accept(v1::WriteFileRequest item) {
  if (item.has_header()) {
    // Any first item sets started_, so a header that follows a chunk is refused just like a second
    // header.
    if (started_) {
      return core::Err{
          invalid("the header belongs on the first message of a write stream, and there is exactly "
                  "one of it")};
    }
    header_ = std::move(*item.mutable_header());
  }
  started_ = true;
  const std::string& chunk = item.chunk();
  // Subtracting avoids overflow in a sum, and content_ never passes the limit, so the difference
  // cannot wrap. With 1048000 bytes held, a chunk of 576 fits and one of 577 is refused.
  if (chunk.size() > kMaxWriteBytes - content_.size()) {
    return core::Err{invalid(
        fmt::format("the file exceeds the agent's {} byte limit for one write", kMaxWriteBytes))};
  }
  content_.append(chunk);
  return {};
}

core::Result<ops::files::WriteFileInput, v1::AgentError> WriteCollector::finish() {
  if (!header_) return core::Err{invalid("the first message of a write stream carries the header")};
  auto account = validated_account(header_->account_username());
  if (!account) return core::Err{std::move(account).error()};
  auto path = core::validation::RelativePath::parse(header_->path());
  if (!path) return core::Err{invalid(path.error().message())};
  // Mode 511 (octal 0777) passes; 512 is the first value refused.
  if (header_->mode() >= kModeLimit) {
    return core::Err{invalid(core::validation::FileModeError{}.message())};
  }
  return ops::files::WriteFileInput{std::move(account).value(), std::move(path).value(),
                                    std::move(content_), header_->mode()};
}

}  // namespace qorin::agent::services
