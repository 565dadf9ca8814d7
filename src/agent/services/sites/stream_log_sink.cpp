/*
 * Turns log lines and a tail's last error into reply items and pushes them all through one
 * retrying send loop. An empty result from that loop means the item was queued and the tail may go
 * on; a value names the reason to stop. Once the stream reports itself closed, the sink remembers
 * it and stops counting as listened to.
 */
#include "agent/services/sites/stream_log_sink.hpp"

#include "agent/rpc/envelope.hpp"

namespace qorin::agent::services {

std::optional<TailEnd> StreamLogSink::line(const std::string& text, bool history) {
  v1::TailSiteLogResponse item;
  item.mutable_log_line()->set_line(text);
  item.mutable_log_line()->set_from_history(history);
  return send_within_patience(item);
}

// Closure is tested first, so the callback is not asked again once a send has found the stream
// closed.
bool StreamLogSink::is_listening() { return !closed_ && listening_(); }

void StreamLogSink::terminal(const v1::AgentError& error) {
  v1::TailSiteLogResponse item;
  *item.mutable_error() = error;
  (void)send_within_patience(item);
}

std::optional<TailEnd> StreamLogSink::send_within_patience(const v1::TailSiteLogResponse& item) {
  // The deadline is per item: a client that takes one line after 29 s gets the full patience again
  // for the next.
  const auto deadline = clock_->now() + patience_;
  for (;;) {
    switch (send_(item)) {
      case server::TryWrite::Queued:
        return std::nullopt;
      case server::TryWrite::Closed:
        closed_ = true;
        return TailEnd::ClientGone;
      case server::TryWrite::Dropped:
        break;
    }
    // Checked after the attempt, so even a patience of zero tries the send once.
    if (clock_->now() >= deadline) return TailEnd::ClientStalled;
    clock_->wait(kSendRetryStep);
  }
}

std::optional<v1::AgentError> tail_terminal(const qorin::core::Result<TailEnd, v1::AgentError>& result) {
  if (!result) return result.error();
  switch (*result) {
    case TailEnd::ClientGone:
      return std::nullopt;
    case TailEnd::ClientStalled:
      return rpc::make_agent_error(rpc::AgentErrorCode::LogStreamDropped,
                                   "the log stream was dropped: the client stopped reading it");
    case TailEnd::Idle:
      return rpc::make_agent_error(rpc::AgentErrorCode::LogStreamIdle,
                                   "the log stream was closed: nothing was written to the log for "
                                   "the agent's maximum idle time");
  }
  // Reached only by a value outside the enumerators, which then sends no final item.
  return std::nullopt;
}

}  // namespace qorin::agent::services
