// The result of one finished program.
#pragma once

#include <cstdint>
#include <string>

namespace qorin::core::command_outcome {

// A non-zero exit status is not an error here: each caller judges the outcome.
struct CommandOutcome {
  // Everything written to standard output, as UTF-8 with each invalid
  // sequence replaced by U+FFFD (byte for byte when the caller asked for the
  // raw bytes).
  std::string stdout;
  // The same for standard error.
  std::string stderr;
  // 0 to 255 when the program exited; -1 when a signal ended it.
  std::int32_t exit_status = 0;
  // The signal that ended the program; 0 when it exited.
  std::int32_t term_signal = 0;

  bool operator==(const CommandOutcome&) const = default;
};

}  // namespace qorin::core::command_outcome

namespace qorin::core::process {
using command_outcome::CommandOutcome;
}  // namespace qorin::core::process
