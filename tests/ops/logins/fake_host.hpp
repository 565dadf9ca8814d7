// A scripted LoginsHost: the password database is a text field, programs
// answer from a table by base name (exit 0 with no output unless told
// otherwise), and every program run is recorded as "tool arg arg ...".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ops/logins/logins_host.hpp"
#include "ops/logins/scripted_jail_host.hpp"
#include "support/fake_account_processes.hpp"

namespace qorin::ops::logins::testing {

using core::process::CommandOutcome;

using scripted::account;
using scripted::exited;
using scripted::kDebian;

class FakeLoginsHost : public LoginsHost, public scripted::ScriptedPrograms<LoginsError> {
 public:
  std::string passwd = "root:x:0:0:root:/root:/bin/bash\n"
                       "shop:x:1001:1001::/home/shop:/usr/sbin/nologin\n";
  bool passwd_unreadable = false;
  std::string group = "root:x:0:\nshop:x:1001:\n";
  std::string login_defs;
  mutable int passwd_reads = 0;

  LoginsResult<std::vector<core::process::SystemAccount>> read_passwd(
      const std::string& path) const override {
    ++passwd_reads;
    if (path != "/etc/passwd" || passwd_unreadable) {
      return core::Err{LoginsError::Kind::AccountUnreadable};
    }
    return core::process::system_accounts(passwd);
  }
  LoginsResult<CommandOutcome> run(const std::string& program,
                                   const std::vector<std::string>& args) const override {
    return scripted_run(program, args, std::nullopt);
  }
  std::string read_login_defs() const override { return login_defs; }
  LoginsResult<std::string> read_group() const override { return group; }

  // The account's processes, as /proc shows them; readings and kills are
  // recorded in `calls`.
  test::FakeAccountProcesses processes;
  accounts::CullResult<std::uint32_t> kill_holders_as_root(
      const core::privs::AccountIds& ids, std::optional<std::uint64_t> late_after) const override {
    return processes.root_kill(ids, late_after, calls);
  }
  std::uint64_t disarm_set_id_files(const core::privs::AccountIds& ids,
                                    const std::string& home) const override {
    return processes.disarm(ids, home, calls);
  }
  accounts::CullResult<std::uint64_t> kill_as_account(const core::privs::AccountIds& ids) const override {
    return processes.kill(ids, calls);
  }
  void pause(std::chrono::milliseconds) const override {}
};

}  // namespace qorin::ops::logins::testing
