// The daemon's orderly stop on SIGTERM or SIGINT.
//
// main blocks both signals (and ignores SIGPIPE) before any thread starts, so
// every thread inherits the mask and the signals stay pending until the stop
// watch takes them with sigwait. After the first one the signals stay blocked:
// a second SIGTERM or SIGINT is absorbed and changes nothing.
#pragma once

#include <chrono>
#include <string>

namespace qorin::agent::shutdown {

inline constexpr const char* kTarget = "qorin_agent::shutdown::stop_signals";

// Blocks SIGTERM and SIGINT for the calling thread and the threads it starts,
// and ignores SIGPIPE. Called first thing in main.
void block_stop_signals();

class StopSignals {
 public:
  // Makes sure both signals are held for the stop watch; a failure is logged
  // and gives the empty value (the signals then keep their default action).
  static StopSignals install();

  // Waits for the first stop signal and returns "SIGTERM" or "SIGINT"; on the
  // empty value it never returns.
  std::string stopped() const;

  bool empty() const { return !armed_; }

 private:
  bool armed_ = false;
};

// The drain budget: how long open calls get after the stop signal.
inline constexpr std::chrono::seconds kDrainBudget{30};

}  // namespace qorin::agent::shutdown
