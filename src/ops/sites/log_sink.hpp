// The consumer of a log tail and the clock it runs by. The follower polls a
// growing file and hands complete lines to the sink; the sink tells it when
// to stop (the client left, or stopped reading).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qorin::ops::sites {

// Why a tail stopped without error.
enum class TailEnd {
  ClientGone = 0,     // the reply stream's receiver no longer exists
  ClientStalled = 1,  // an item could not be queued within the patience
  Idle = 2,           // no new complete line for kIdleLimit
};

struct LogTailRequest {
  std::filesystem::path log_directory;  // the account's site-log directory
  std::string file_name;                // <domain>.access.log or <domain>.error.log
  std::uint32_t history_lines = 0;      // capped at kHistoryCap
};

inline constexpr std::uint32_t kHistoryCap = 1000;
inline constexpr std::uint64_t kHistoryWindow = 4u << 20;
inline constexpr std::uint64_t kReadChunk = 256u << 10;
inline constexpr std::chrono::milliseconds kPollPeriod{500};
inline constexpr std::chrono::seconds kIdleLimit{300};

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Queues one line; nothing when it was delivered, else the end that must
  // stop the tail.
  virtual std::optional<TailEnd> line(const std::string& text, bool history) = 0;
  // False once the consumer is gone.
  virtual bool is_listening() = 0;
};

class SinkClock {
 public:
  virtual ~SinkClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void wait(std::chrono::milliseconds duration) = 0;
};

class SystemSinkClock final : public SinkClock {
 public:
  std::chrono::steady_clock::time_point now() override;
  void wait(std::chrono::milliseconds duration) override;
};

}  // namespace qorin::ops::sites
