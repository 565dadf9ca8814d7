// The service side of a log tail: lines become reply items on the stream's
// bounded buffer (64 items). A write never waits inside the stream: a full
// buffer is retried every 50 ms up to a patience of 30 s, after which the
// client counts as having stopped reading.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "agent/server/routes.hpp"
#include "agent/v1/sites.pb.h"
#include "core/result.hpp"
#include "ops/sites/log_sink.hpp"

namespace qorin::agent::services {

using ops::sites::SinkClock;
using ops::sites::SystemSinkClock;
using ops::sites::TailEnd;

inline constexpr std::size_t kTailStreamCapacity = 64;
inline constexpr std::chrono::seconds kSendPatience{30};
inline constexpr std::chrono::milliseconds kSendRetryStep{50};

// The clock a stream's sink runs by: the monotonic clock, whose wait ends as
// soon as the stream has room again. A sink that finds the buffer full waits
// one retry step before its next attempt; sleeping out the whole step would
// cap a tail at one buffer (64 lines) per 50 ms, which a busy site's log
// outgrows, and the lines beyond would be skipped.
class RoomWaitClock final : public SinkClock {
 public:
  using WaitForRoom = std::function<void(std::chrono::milliseconds)>;
  explicit RoomWaitClock(WaitForRoom wait_for_room) : wait_for_room_(std::move(wait_for_room)) {}
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void wait(std::chrono::milliseconds duration) override { wait_for_room_(duration); }

 private:
  WaitForRoom wait_for_room_;
};

class StreamLogSink final : public ops::sites::LogSink {
 public:
  using Send = std::function<server::TryWrite(const v1::TailSiteLogResponse&)>;
  using Listening = std::function<bool()>;

  StreamLogSink(Send send, Listening listening,
                std::unique_ptr<SinkClock> clock = std::make_unique<SystemSinkClock>(),
                std::chrono::milliseconds patience = kSendPatience)
      : send_(std::move(send)),
        listening_(std::move(listening)),
        clock_(std::move(clock)),
        patience_(patience) {}

  std::optional<TailEnd> line(const std::string& text, bool history) override;
  bool is_listening() override;
  // The final error item; whether it could be queued is not asked.
  void terminal(const v1::AgentError& error);
  std::optional<TailEnd> send_within_patience(const v1::TailSiteLogResponse& item);

 private:
  Send send_;
  Listening listening_;
  std::unique_ptr<SinkClock> clock_;
  std::chrono::milliseconds patience_;
  bool closed_ = false;
};

// The final item of a tail that ended: none when the client left; code 6
// when it stopped reading, code 7 after the idle limit, or the error.
std::optional<v1::AgentError> tail_terminal(const qorin::core::Result<TailEnd, v1::AgentError>& result);

}  // namespace qorin::agent::services
