// The real host of the firewall: nft run as a child process, and the two
// firewall files in root's own configuration directory.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "core/process/spawn.hpp"
#include "ops/firewall/firewall_host.hpp"

namespace qorin::ops::firewall {

// Far above any ruleset this agent writes; a larger file is unreadable, so a
// link to a huge file cannot exhaust the daemon's memory.
inline constexpr std::size_t kMaxFirewallFileBytes = 16u << 20;

// Holds no state: one instance is built at start-up and shared by every
// request. nft runs while the firewall mutation lock is held, so every
// program gets a time limit: one still running then is killed with its
// process group and the call fails like a program that could not be started
// ("could not run /usr/sbin/nft: timed out after 120 seconds").
//
// Only regular files are read (a FIFO put where the ruleset belongs cannot
// stall a request). Staged files are named ".qorin-firewall-" and six random
// letters or digits, are created exclusively with mode 0600 and belong to
// the daemon's user, so a committed file is 0600 and root's whatever the old
// one was. A crash can leave a staged file behind; it is safe to delete.
class ProcessFirewallHost final : public FirewallHost {
 public:
  // Tests pass a shorter limit.
  explicit ProcessFirewallHost(
      std::chrono::milliseconds program_limit = core::process::PROGRAM_TIME_LIMIT)
      : program_limit_(program_limit) {}

  FirewallResult<core::process::CommandOutcome> run(
      const std::string& program, const std::vector<std::string>& args) const override;
  FirewallResult<std::optional<std::string>> read_file(const std::string& path) const override;
  FirewallResult<std::string> stage_file(const std::string& target,
                                         const std::string& content) const override;
  FirewallResult<void> sync_file(const std::string& path) const override;
  FirewallResult<void> commit_file(const std::string& staged,
                                   const std::string& target) const override;
  FirewallResult<void> sync_directory(const std::string& target) const override;
  void discard_file(const std::string& path) const override;

 private:
  std::chrono::milliseconds program_limit_;
};

// Opens `path` read-only (a file or a directory), flushes it to stable
// storage and closes it; any failure is StagingFailed.
FirewallResult<void> flush(const std::string& path);

}  // namespace qorin::ops::firewall
