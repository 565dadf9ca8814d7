// Everything the PHP operations do to the host goes through this interface,
// so that each operation can be run against a fake. Its base is the
// ConfigHost through which the transactional writes run their validate and
// reload commands (slot 0, `run`).
//
// One instance is shared by every request and the start-up reload:
// implementations hold no per-request state and may be called from any
// number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/process/command_outcome.hpp"
#include "core/result.hpp"
#include "core/validation/name.hpp"
#include "ops/php/php_op_error.hpp"
#include "ops/safe_write/config_host.hpp"

namespace qorin::ops::php {

template <class T>
using PhpResult = core::Result<T, PhpOpError>;

using core::process::CommandOutcome;
using safe_write::Command;

class PhpHost : public safe_write::ConfigHost {
 public:
  // Slot 0, `run` (of ConfigHost): a program under the time limit of a
  // program run while a lock is held; SafeWriteError::Spawn when it cannot
  // be started, waited for, or ran out of time.

  // Runs a program a user started on purpose (the package manager, the
  // service manager enabling a unit) to its end, without a time limit:
  // killing a package manager half-way leaves the package database broken.
  // Never called while a lock is held. Its standard output is discarded.
  // SafeWriteError::Spawn ("could not run {program}: {error}") when it
  // cannot be started or waited for.
  virtual core::Result<CommandOutcome, safe_write::SafeWriteError> run_to_end(
      const std::string& program, const std::vector<std::string>& args) = 0;

  // True when the path exists and is a directory, following links; any
  // error counts as false.
  virtual bool directory_exists(const std::string& path) = 0;

  // True when the path, following links, is a regular file with an execute
  // bit set; any error counts as false.
  virtual bool program_exists(const std::string& path) = 0;

  // Creates the directory and every missing parent, then sets the mode of
  // the directory itself to `mode` exactly; an existing directory gets the
  // mode all the same. Write "could not create {path}: {error}".
  virtual PhpResult<void> create_directory(const std::string& path, std::uint32_t mode) = 0;

  // Lets every user pass through the directory `path` (whose parent must
  // exist): created with mode 0751 when missing, otherwise its others-search
  // bit is added and nothing else changes. A link or anything else that is
  // not a directory is refused. Write "could not create {path}: {error}".
  virtual PhpResult<void> make_searchable(const std::string& path) = 0;

  // Creates each path, in list order, as the account in a child forked as
  // it: missing directories on the way are made 0755, and each path itself
  // ends with exactly `mode`. Every path lies inside the account's home and
  // every directory from the home down must be the account's (a link is
  // never followed). The first failure ends the child; what it made before
  // stays. Write "could not create the account's directories: {error}".
  virtual PhpResult<void> create_directories_as_account(
      const core::validation::AccountName& account, const std::vector<std::string>& paths,
      std::uint32_t mode) = 0;

  // The file's text, nothing when it does not exist. A link or anything
  // else that is not a regular file is refused, so is a failed read: Write
  // "could not read {path}: {error}".
  virtual PhpResult<std::optional<std::string>> read_config(const std::string& path) = 0;

  // The transactional write of one file (stage, rename, validate, reload,
  // roll back on failure) with this host running the commands; its failure
  // converted by PhpOpError::from_safe_write.
  virtual PhpResult<void> write_config(const std::string& path, const std::string& contents,
                                       const Command& validate, const Command& reload) = 0;

  // The transactional removal of one file; a missing file succeeds without
  // running either command. Failures converted as for write_config.
  virtual PhpResult<void> remove_config(const std::string& path, const Command& validate,
                                        const Command& reload) = 0;

  // Runs the validate command and, when it succeeded, the reload command,
  // touching no file. A command that cannot be started is Write with the
  // spawn text; a failing validate is Validation with its standard error as
  // read (the reload is then not run); a failing reload is Reload with its
  // standard error.
  virtual PhpResult<void> validate_and_reload(const Command& validate, const Command& reload) = 0;
};

}  // namespace qorin::ops::php
