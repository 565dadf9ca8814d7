// Everything the account operations do to or read of the host goes through
// this interface, so that each operation can be tested with a fake host and
// a test can wrap the real one (to stop the process after a chosen program).
//
// Implementations hold no mutable state: one instance is shared by every
// request, and every method may be called from many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/process/command_outcome.hpp"
#include "core/result.hpp"
#include "core/validation/name.hpp"
#include "ops/accounts/account_error.hpp"
#include "ops/accounts/account_processes.hpp"

namespace qorin::ops::accounts {

template <class T>
using AccountResult = core::Result<T, AccountError>;

// What lstat says of a path (a final symbolic link is not followed).
struct HomeMetadata {
  std::uint64_t device = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  bool is_symlink = false;
  bool is_directory = false;

  bool operator==(const HomeMetadata&) const = default;
};

// A program set going by SystemHost::start. Dropped before `finish`, it is
// killed and reaped, so an operation that stops early leaves no child
// behind.
class StartedProgram {
 public:
  virtual ~StartedProgram() = default;

  // Waits for the program's end and gives what SystemHost::run would have:
  // its outcome, or CommandNotStarted (program, the error's text) when it
  // cannot be waited for. Called at most once.
  virtual AccountResult<core::process::CommandOutcome> finish() = 0;
};

// Ending the account's processes (AccountProcessHost) is part of it too.
class SystemHost : public AccountProcessHost {
 public:
  virtual ~SystemHost() = default;

  // Runs `program` by path with exactly `args`, the fixed child environment
  // and standard input from the null device, to its end. A finished program
  // is an outcome whatever its status; CommandNotStarted (program, the start
  // error's text) when it cannot be started or waited for.
  virtual AccountResult<core::process::CommandOutcome> run(
      const std::string& program, const std::vector<std::string>& args) const = 0;

  // Starts `program` as `run` does and returns while it runs, so that the
  // caller can do other work until it needs the answer. A program that
  // cannot be started fails here, CommandNotStarted, before the caller goes
  // on. This default runs it to its end at once through `run`, which suits
  // hosts whose programs answer from a script.
  virtual AccountResult<std::unique_ptr<StartedProgram>> start(
      const std::string& program, const std::vector<std::string>& args) const;

  // Waits, at most `limit`, until no tool that rewrites the user or group
  // databases runs on the host (by the name its process bears): a tool an
  // agent that died started goes on to its end, and what it will write must
  // be seen before anything is judged from the databases. True when none
  // runs. This default waits for nothing, for hosts without processes.
  virtual bool wait_for_database_writers(std::chrono::milliseconds limit) const;

  // The whole password database at `path` as text; HostState "could not
  // read {path}" when it cannot be read.
  virtual AccountResult<std::string> read_password_database(const std::string& path) const = 0;

  // The text of /proc/mounts; HostState "could not read /proc/mounts".
  virtual AccountResult<std::string> read_mounts() const = 0;

  // The text of /etc/login.defs, read afresh; empty when it cannot be read
  // (the id floors then default, as the privilege layer's do).
  virtual std::string read_login_defs() const = 0;

  // lstat of `path`: nothing when no entry exists there (a dangling link is
  // an entry); HostState "could not read the metadata of {path}" for any
  // other failure.
  virtual AccountResult<std::optional<HomeMetadata>> home_metadata(const std::string& path) const = 0;

  // The apparent size in bytes of the tree at `path`, links never followed;
  // what cannot be read counts 0. Never fails.
  virtual std::uint64_t directory_size(const std::string& path) const = 0;

  // The record `name` ("ids", "deleting/NAME") of the agent's own account
  // records under kAccountRecordDir: its text, nothing when it does not
  // exist; HostState "could not read {path}" for any other failure.
  virtual AccountResult<std::optional<std::string>> read_record(const std::string& name) const = 0;

  // Replaces the record durably: a temporary file beside it is written and
  // flushed, renamed over it, and the directory flushed, so after a crash
  // the record holds the old or the new text, whole. Missing directories
  // are made root's, 0700. HostState "could not write {path}".
  virtual AccountResult<void> write_record(const std::string& name, const std::string& text) const = 0;

  // Removes the record and flushes its directory; a missing record counts
  // as removed. HostState "could not remove {path}".
  virtual AccountResult<void> remove_record(const std::string& name) const = 0;

  // The names of the records in the record directory `dir` ("deleting"),
  // in byte order; none when it does not exist. HostState "could not read
  // {path}".
  virtual AccountResult<std::vector<std::string>> list_records(const std::string& dir) const = 0;

  // Removes the entry at `path` and, for a directory, everything below it;
  // no symbolic link is followed (a link is removed, not what it names).
  // Nothing at the path counts as removed. HostState "could not remove
  // {path}".
  virtual AccountResult<void> remove_tree(const std::string& path) const = 0;

  // Removes the directory at `path` only if it is empty (rmdir): true when
  // it went, false when it holds anything or nothing is there. HostState
  // "could not remove {path}" on any other failure.
  virtual AccountResult<bool> remove_empty_directory(const std::string& path) const = 0;

  // Gives the directory at `path` the group named `group` (looked up in the
  // group database, as chgrp does) and the permission bits `mode`, through
  // one descriptor opened without following a link: a link, or anything
  // but a directory, at `path` is refused and left as it is. HostState
  // "could not give {path} the group {group} and mode {mode, octal}".
  virtual AccountResult<void> set_group_and_mode(const std::string& path, const std::string& group,
                                                 std::uint32_t mode) const = 0;

  // Whether the id tool knows the user: `id -u NAME` exits 0, whatever it
  // prints. Only a failure to run the tool is an error.
  virtual AccountResult<bool> user_exists(const core::validation::AccountName& account) const = 0;

  // Removes what restores kept for an account that is being deleted: its
  // kept sets (those whose ledger names `uid`) and the markers, staging
  // trees and parked homes under `account`'s name that belong to `uid`,
  // and the scratch that ended backups and restores (its own among them)
  // left. Its backups stay. Called after the user is gone, so that a later
  // account given the same name or uid never finds a deleted account's data
  // being reloaded over its own. Never fails: what cannot be removed stays.
  virtual void forget_account_restores(const core::validation::AccountName& account,
                                       std::uint32_t uid) const = 0;
};

}  // namespace qorin::ops::accounts
