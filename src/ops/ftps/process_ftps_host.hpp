// The FTPS host over the real machine: programs through the process layer,
// files by path, TCP sockets on the loopback. It holds nothing and locks
// nothing, so one instance serves every request thread.
#pragma once

#include <chrono>

#include "ops/ftps/ftps_host.hpp"
#include "ops/safe_write/config_host.hpp"

namespace qorin::ops::ftps {

// How the transactional writes of the FTPS and SFTP areas run their
// validate and reload commands (the service manager restarting or checking
// a unit): spawn_argv under the time limit of a program run while the
// configuration-write lock is held. A program that cannot be started is
// SafeWriteError::Spawn with the program path and the system's text.
class FtpsConfigHost final : public safe_write::ConfigHost {
 public:
  core::Result<CommandOutcome, safe_write::SafeWriteError> run(
      const std::string& program, const std::vector<std::string>& args) override;
};

class ProcessFtpsHost final : public FtpsHost {
 public:
  FtpsResult<CommandOutcome> run(const std::string& program,
                                 const std::vector<std::string>& args) const override;
  FtpsResult<std::optional<std::string>> read_config(const std::string& path) const override;
  FtpsResult<void> write_config(const std::string& path, const std::string& text,
                                const Command& validate, const Command& reload) const override;
  // The candidate file goes to /run/qorin/scratch (made 0700 when missing).
  // The child leads a process group of its own, which is killed whole when
  // the survival time runs out. Its standard input is one end of a socket
  // pair whose other end is shut for writing at once (so the child reads
  // end of file) and read once the child has exited.
  FtpsResult<std::optional<std::string>> run_candidate(
      const std::string& program, const std::string& text, const std::vector<std::string>& args,
      std::chrono::nanoseconds survival) const override;
  FtpsResult<std::uint16_t> ephemeral_port() const override;
  core::Result<void, int> bind_ipv6_listener() const override;
  std::optional<std::string> control_port_greeting(std::uint16_t port) const override;
  FtpsResult<ssl::CertificateState> certificate_state(
      const core::validation::Domain& domain) const override;
  FtpsResult<CommandOutcome> run_with_stdin(const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::string& input) const override;
  FtpsResult<core::privs::AccountIds> account_ownership(
      const core::validation::AccountName& account) const override;
  FtpsResult<void> create_directory(const std::string& path, std::uint32_t mode) const override;
  FtpsResult<std::vector<core::validation::FtpsUserName>> account_logins(
      const std::string& passwd_path, const core::validation::AccountName& account,
      const std::string& jail_root) const override;
  bool path_exists(const std::string& path) const override;
  FtpsResult<void> remove_file(const std::string& path) const override;
  FtpsResult<void> remove_directory(const std::string& path) const override;
  FtpsResult<void> record_disabled(bool disabled) const override;

  // This host as the ConfigHost of the transactional writes. The two
  // interfaces both name their first operation `run`, with different
  // errors, so the second is a member rather than a base.
  safe_write::ConfigHost& config_host() const { return config_host_; }

 private:
  mutable FtpsConfigHost config_host_;
};

}  // namespace qorin::ops::ftps
