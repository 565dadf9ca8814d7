// Everything the firewall does to the host goes through this interface: it
// runs nft, and it reads and replaces its two files. A test overrides one
// method (a fake keeps the files in memory and scripts nft's answers).
//
// One instance is shared by every request: implementations hold no
// per-request state and may be called from any number of threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/process/command_outcome.hpp"
#include "core/result.hpp"
#include "ops/firewall/firewall_error.hpp"

namespace qorin::ops::firewall {

template <class T>
using FirewallResult = core::Result<T, FirewallError>;

class FirewallHost {
 public:
  virtual ~FirewallHost() = default;

  // Runs a program with an argument list and the fixed child environment
  // and returns its outcome, whatever its exit status. A program that cannot
  // be started (or waited for) is NftFailed whose text is "could not run
  // {program}: {system error}".
  virtual FirewallResult<core::process::CommandOutcome> run(
      const std::string& program, const std::vector<std::string>& args) const = 0;

  // The file's whole text; nothing when it does not exist. Any other
  // failure, bytes that are not UTF-8 included, is RulesetUnreadable.
  virtual FirewallResult<std::optional<std::string>> read_file(const std::string& path) const = 0;

  // Writes `content` to a new file beside `target` (mode 0600, created
  // exclusively) and returns that file's path; the caller owns it and
  // either commits or discards it. StagingFailed when the target has no
  // parent directory or the file cannot be created or written (nothing is
  // left behind then).
  virtual FirewallResult<std::string> stage_file(const std::string& target,
                                                 const std::string& content) const = 0;

  // Flushes a file to stable storage; StagingFailed.
  virtual FirewallResult<void> sync_file(const std::string& path) const = 0;

  // Renames the staged file over the target in one step: a reader sees the
  // old or the new file whole. StagingFailed.
  virtual FirewallResult<void> commit_file(const std::string& staged,
                                           const std::string& target) const = 0;

  // Flushes the directory that holds `target`, so its rename survives a
  // power loss; StagingFailed.
  virtual FirewallResult<void> sync_directory(const std::string& target) const = 0;

  // Removes a file; failures are ignored.
  virtual void discard_file(const std::string& path) const = 0;
};

}  // namespace qorin::ops::firewall
