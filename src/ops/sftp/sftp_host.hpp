// Everything the SFTP login operations do to the host goes through this
// interface: the account tools, the jail directories, the mount unit and
// the password database. A test scripts it (tests/ops/sftp/fake_host.hpp)
// or wraps the real one to stop the process after a chosen step.
//
// Implementations hold no mutable state: one instance serves every request,
// and every method may be called from many threads at once. The methods are
// not const because the real host is also the ConfigHost of its writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/priv/privs.hpp"
#include "core/process/command_outcome.hpp"
#include "core/result.hpp"
#include "core/validation/name.hpp"
#include "ops/safe_write/config_host.hpp"
#include "ops/sftp/sftp_error.hpp"

namespace qorin::ops::sftp {

template <class T>
using SftpResult = core::Result<T, SftpError>;

class SftpHost {
 public:
  virtual ~SftpHost() = default;

  // 0. Runs `program` by path with exactly `args` and the fixed child
  // environment to its end; standard input is empty, or a pipe that gets
  // all of `input` and is then closed. Any exit status is an outcome; a
  // program that cannot be started, fed or waited for is ToolFailed(-1).
  virtual SftpResult<core::process::CommandOutcome> run(
      const std::string& program, const std::vector<std::string>& args,
      const std::optional<std::string>& input) = 0;

  // 1. The account's uid and gid from the password database; a missing
  // account, root and ids below the system's floors are AccountMissing.
  virtual SftpResult<core::privs::AccountIds> account_ownership(
      const core::validation::AccountName& account) = 0;

  // 2. Creates `path` with missing parents (new parents get the umask's
  // mode), then sets `mode` on `path` itself, also when it existed. Owner
  // stays the agent's. Any failure is JailFailed.
  virtual SftpResult<void> create_directory(const std::string& path, std::uint32_t mode) = 0;

  // 3. The transactional configuration write with this host as its
  // ConfigHost. Every failure, whatever its kind, is JailFailed.
  virtual SftpResult<void> write_config(const std::string& path, const std::string& text,
                                        const safe_write::Command& validate,
                                        const safe_write::Command& reload) = 0;

  // 4. The jail's logins (see logins::jail_logins) from the password
  // database at `passwd_path`; an unreadable database is AccountMissing.
  virtual SftpResult<std::vector<core::validation::SftpUserName>> account_logins(
      const std::string& passwd_path, const core::validation::AccountName& account,
      const std::string& jail_root) = 0;

  // 5. Whether the path's metadata can be read (links followed). Never fails.
  virtual bool path_exists(const std::string& path) = 0;

  // 6. Removes a file; already gone counts as removed; else JailFailed.
  virtual SftpResult<void> remove_file(const std::string& path) = 0;

  // 7. Removes an empty directory (never recursively); already gone counts
  // as removed; anything else (not empty, a mount point in use) JailFailed.
  virtual SftpResult<void> remove_directory(const std::string& path) = 0;
};

}  // namespace qorin::ops::sftp
