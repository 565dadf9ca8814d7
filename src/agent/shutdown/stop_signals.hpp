// The daemon's orderly stop on SIGTERM or SIGINT.
//
// main blocks both signals (and ignores SIGPIPE) before any thread starts, so
// every thread inherits the mask and neither signal's default action can end
// the process once the watches exist. Each watch is a signalfd that the
// serving loop polls together with its listener. After the first signal the
// watches are dropped while the signals stay blocked: a second SIGTERM or
// SIGINT is absorbed and changes nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qorin::agent::shutdown {

inline constexpr const char* kTarget = "qorin_agent::shutdown::stop_signals";

// Blocks SIGTERM and SIGINT for the calling thread and the threads it starts,
// and ignores SIGPIPE. Called first thing in main.
void block_stop_signals();

class StopSignals {
 public:
  StopSignals() = default;
  StopSignals(StopSignals&& other) noexcept;
  StopSignals& operator=(StopSignals&& other) noexcept;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();

  // Makes a watch for SIGTERM, then one for SIGINT. A failure is logged and
  // gives the empty value, on which both signals get their default action back.
  static StopSignals install();

  bool empty() const { return term_fd_ < 0; }
  // Descriptors to poll for readability (both -1 on the empty value).
  int term_fd() const { return term_fd_; }
  int int_fd() const { return int_fd_; }

  // The first stop signal that has arrived, "SIGTERM" or "SIGINT", without
  // waiting; nothing if none has.
  std::optional<std::string> poll_stop();
  // Waits for the first stop signal; never returns on the empty value.
  std::string stopped();

  // Drops both watches; the signals stay blocked and are absorbed from now on.
  void drop();

 private:
  int term_fd_ = -1;
  int int_fd_ = -1;
};

// The drain budget: how long open calls get after the stop signal.
inline constexpr std::chrono::seconds kDrainBudget{30};

}  // namespace qorin::agent::shutdown
