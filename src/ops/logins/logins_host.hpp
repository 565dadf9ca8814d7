// Everything the login operations read of or do to the host. One stateless
// instance is shared by every request; each method may run on many threads
// at once.
#pragma once

#include <string>
#include <vector>

#include "core/process/command_outcome.hpp"
#include "core/process/host_data.hpp"
#include "core/result.hpp"
#include "ops/accounts/account_processes.hpp"
#include "ops/logins/logins_error.hpp"

namespace qorin::ops::logins {

template <class T>
using LoginsResult = core::Result<T, LoginsError>;

// Ending the account's processes (AccountProcessHost) is part of it too.
class LoginsHost : public accounts::AccountProcessHost {
 public:
  virtual ~LoginsHost() = default;

  // The records of the password database at `path`, in file order
  // (system_accounts); AccountUnreadable when the file cannot be read or is
  // not UTF-8.
  virtual LoginsResult<std::vector<core::process::SystemAccount>> read_passwd(
      const std::string& path) const = 0;

  // The text of the group database (/etc/group); AccountUnreadable when it
  // cannot be read or is not UTF-8.
  virtual LoginsResult<std::string> read_group() const = 0;

  // Runs `program` by path with exactly `args` to its end; any finished
  // program is an outcome. ToolFailed(-1) when it cannot be started.
  virtual LoginsResult<core::process::CommandOutcome> run(const std::string& program,
                                                        const std::vector<std::string>& args) const = 0;

  // /etc/login.defs read afresh, for the id floors; empty when unreadable
  // (the floors then default).
  virtual std::string read_login_defs() const = 0;
};

}  // namespace qorin::ops::logins
