/*
 * Takes a free port from the host, runs the candidate on it and turns the way the run ended into a
 * verdict.
 */
#include "ops/ftps/validate_candidate_config.hpp"

#include "ops/ftps/ftps_daemon.hpp"

namespace qorin::ops::ftps {

FtpsResult<void> validate_candidate_config(const FtpsHost& host,
                                           const distro::DistroAdapter& adapter,
                                           const std::string& text) {
  auto port = host.ephemeral_port();
  if (!port) return core::Err{port.error()};
  // The program must stay in the foreground: one that detached would exit at once and count as
  // refused.
  const std::vector<std::string> args = {
      "-obackground=NO",
      "-olisten=YES",
      "-olisten_ipv6=NO",
      "-olisten_address=127.0.0.1",
      "-olisten_port=" + std::to_string(*port),
  };
  auto exited = host.run_candidate(std::string(adapter.vsftpd_binary()), text, args,
                                   kCandidateSurvival);
  if (!exited) return core::Err{exited.error()};
  // Tests whether there is a value, not its text, so a silent exit is refused too.
  if (*exited) return core::Err{FtpsError::candidate_refused(std::move(**exited))};
  return core::Unit{};
}

}  // namespace qorin::ops::ftps
