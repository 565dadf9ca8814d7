// The outcome a scripted host answers for a program that ran to its end, in
// the order the hosts of the account and login areas take its text: standard
// output before standard error.
#pragma once

#include <string>

#include "core/process/command_outcome.hpp"

namespace qorin::test {

inline core::process::CommandOutcome exited(int status, std::string out = "", std::string err = "") {
  core::process::CommandOutcome o;
  o.stdout = std::move(out);
  o.stderr = std::move(err);
  o.exit_status = status;
  return o;
}

}  // namespace qorin::test
