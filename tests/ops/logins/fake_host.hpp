// A scripted LoginsHost: the password database is a text field, programs
// answer from a table by base name (exit 0 with no output unless told
// otherwise), and every program run is recorded as "tool arg arg ...".
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/validation/name.hpp"
#include "distro/distro.hpp"
#include "ops/logins/logins_host.hpp"

namespace qorin::ops::logins::testing {

using core::utils::CommandOutcome;

inline const distro::DebianAdapter kDebian;

inline CommandOutcome exited(int status, std::string out = "", std::string err = "") {
  CommandOutcome o;
  o.stdout = std::move(out);
  o.stderr = std::move(err);
  o.exit_status = status;
  return o;
}

class FakeLoginsHost : public LoginsHost {
 public:
  using Answer = std::function<LoginsResult<CommandOutcome>(const std::vector<std::string>& args)>;

  std::string passwd = "root:x:0:0:root:/root:/bin/bash\n"
                       "shop:x:1001:1001::/home/shop:/usr/sbin/nologin\n";
  bool passwd_unreadable = false;
  std::string login_defs;
  std::map<std::string, Answer> programs;
  mutable std::vector<std::string> calls;
  mutable int passwd_reads = 0;

  void answer(const std::string& tool, CommandOutcome outcome) {
    programs[tool] = [outcome](const std::vector<std::string>&) {
      return LoginsResult<CommandOutcome>(outcome);
    };
  }

  LoginsResult<std::vector<core::utils::SystemAccount>> read_passwd(
      const std::string& path) const override {
    ++passwd_reads;
    if (path != "/etc/passwd" || passwd_unreadable) {
      return core::Err{LoginsError::Kind::AccountUnreadable};
    }
    return core::utils::system_accounts(passwd);
  }
  LoginsResult<CommandOutcome> run(const std::string& program,
                                   const std::vector<std::string>& args) const override {
    const std::string tool = program.substr(program.rfind('/') + 1);
    std::string line = tool;
    for (const auto& a : args) line += " " + a;
    calls.push_back(line);
    auto found = programs.find(tool);
    if (found == programs.end()) return exited(0);
    return found->second(args);
  }
  std::string read_login_defs() const override { return login_defs; }
};

inline core::validation::AccountName account(std::string_view name) {
  return core::validation::AccountName::parse(name).value();
}

}  // namespace qorin::ops::logins::testing
