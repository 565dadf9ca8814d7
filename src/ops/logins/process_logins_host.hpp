// The login operations' host: the password database read whole, programs
// through spawn_argv's command, the account database's writers in their
// turn. Holds nothing.
#pragma once

#include "core/priv/uid_holders.hpp"
#include "ops/logins/logins_host.hpp"

namespace qorin::ops::logins {

// Joins two kinds of work behind one interface: reading files and running programs is done here,
// while the steps of AccountProcessHost are handed on to functions that act on the host. With no
// data members and only const methods, it needs no lock of its own.
class ProcessLoginsHost final : public LoginsHost {
 public:
  LoginsResult<std::vector<core::process::SystemAccount>> read_passwd(
      const std::string& path) const override;
  LoginsResult<core::process::CommandOutcome> run(const std::string& program,
                                                const std::vector<std::string>& args) const override;
  std::string read_login_defs() const override;
  LoginsResult<std::string> read_group() const override;
  // end_account_sessions names "/home/NAME" as the home to disarm, or none when its caller has
  // walked the files already.
  std::uint64_t disarm_set_id_files(const core::privs::AccountIds& ids,
                                    const std::string& home) const override {
    return accounts::disarm_set_id_files_on_host(ids, home);
  }
  accounts::CullResult<std::uint64_t> kill_as_account(const core::privs::AccountIds& ids) const override {
    return accounts::kill_as_account_on_host(ids);
  }
  // `late_after` is handed on as given, an absent value included; nothing is decided here.
  accounts::CullResult<std::uint32_t> kill_holders_as_root(
      const core::privs::AccountIds& ids, std::optional<std::uint64_t> late_after) const override {
    return accounts::kill_holders_as_root_on_host(ids, late_after);
  }
  std::string describe_holders(const core::privs::AccountIds& ids) const override {
    return core::privs::describe_holders(ids);
  }
};

}  // namespace qorin::ops::logins
