// The real SFTP host: the account tools by path, the jail's directories and
// mount unit, the password database. It is also the ConfigHost of its own
// unit writes, so systemctl's daemon-reload and enable run under the
// configuration-write lock's time limit.
#pragma once

#include <chrono>

#include "core/process/spawn.hpp"
#include "ops/safe_write/config_host.hpp"
#include "ops/sftp/sftp_host.hpp"

namespace qorin::ops::sftp {

class ProcessSftpHost final : public SftpHost, public safe_write::ConfigHost {
 public:
  // `program_limit` bounds every program this host runs (tests shorten it).
  // An account tool or systemctl that hangs would otherwise hold the
  // account's lock for good.
  explicit ProcessSftpHost(std::chrono::milliseconds program_limit = core::process::PROGRAM_TIME_LIMIT)
      : program_limit_(program_limit) {}

  // ConfigHost.
  core::Result<safe_write::CommandOutcome, safe_write::SafeWriteError> run(
      const std::string& program, const std::vector<std::string>& args) override;

  SftpResult<core::process::CommandOutcome> run(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const std::optional<std::string>& input) override;
  SftpResult<core::privs::AccountIds> account_ownership(
      const core::validation::AccountName& account) override;
  SftpResult<void> create_directory(const std::string& path, std::uint32_t mode) override;
  SftpResult<void> write_config(const std::string& path, const std::string& text,
                                const safe_write::Command& validate,
                                const safe_write::Command& reload) override;
  SftpResult<std::vector<core::validation::SftpUserName>> account_logins(
      const std::string& passwd_path, const core::validation::AccountName& account,
      const std::string& jail_root) override;
  bool path_exists(const std::string& path) override;
  SftpResult<void> remove_file(const std::string& path) override;
  SftpResult<void> remove_directory(const std::string& path) override;

 private:
  std::chrono::milliseconds program_limit_;
};

}  // namespace qorin::ops::sftp
