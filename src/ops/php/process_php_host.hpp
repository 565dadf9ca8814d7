// The real host of the PHP area: the pool trees of the installed versions,
// root's runtime directory, directories made as the account in a forked
// child, and php-fpm, the service manager and the package manager run as
// child processes.
#pragma once

#include <chrono>
#include <cstddef>

#include "core/process/spawn.hpp"
#include "ops/php/php_host.hpp"
#include "ops/php/pool_socket_wait.hpp"

namespace qorin::ops::php {

// Far above any pool file; a larger file at a pool's path is not read (it
// is not one of this agent's pools anyway).
inline constexpr std::size_t kMaxPoolFileBytes = 1u << 20;
// What is kept of a package manager's standard error.
inline constexpr std::size_t kMaxInstallErrorBytes = 1u << 20;

// Holds no state but its time limits: one instance is shared by
// every request and the start-up reload.
class ProcessPhpHost final : public PhpHost {
 public:
  // Tests pass shorter limits.
  explicit ProcessPhpHost(std::chrono::milliseconds program_limit = core::process::PROGRAM_TIME_LIMIT,
                          std::chrono::milliseconds pool_wait = kPoolSocketWait)
      : program_limit_(program_limit), pool_wait_(pool_wait) {}

  core::Result<CommandOutcome, safe_write::SafeWriteError> run(
      const std::string& program, const std::vector<std::string>& args) override;
  // The command, then, for a reload with a serving socket whose master ran
  // before it, wait_until_pool_serves within the pool wait.
  core::Result<void, safe_write::SafeWriteError> reload(const Command& reload) override;
  core::Result<CommandOutcome, safe_write::SafeWriteError> run_to_end(
      const std::string& program, const std::vector<std::string>& args) override;
  bool directory_exists(const std::string& path) override;
  bool program_exists(const std::string& path) override;
  PhpResult<void> create_directory(const std::string& path, std::uint32_t mode) override;
  PhpResult<void> make_searchable(const std::string& path) override;
  PhpResult<void> create_directories_as_account(const core::validation::AccountName& account,
                                                const std::vector<std::string>& paths,
                                                std::uint32_t mode) override;
  PhpResult<std::optional<std::string>> read_config(const std::string& path) override;
  PhpResult<void> write_config(const std::string& path, const std::string& contents,
                               const Command& validate, const Command& reload) override;
  PhpResult<void> remove_config(const std::string& path, const Command& validate,
                                const Command& reload) override;
  PhpResult<void> validate_and_reload(const Command& validate, const Command& reload) override;

 private:
  std::chrono::milliseconds program_limit_;
  std::chrono::milliseconds pool_wait_;
};

}  // namespace qorin::ops::php
