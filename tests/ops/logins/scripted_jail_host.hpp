// The body of the scripted hosts of the login areas. ScriptedPrograms answers
// programs from a table by base name and records every call; ScriptedJailHost
// adds what the two jailed login protocols (FTPS and SFTP) script alike, as
// their host interfaces differ only in the error type, the login name type
// and in whether the slots are const. Each protocol's host forwards its slots
// here. Every call is recorded as one line: "tool arg ...", "tool arg ...
// <<input" for a fed program, "ids", "mkdir PATH MODE", "write PATH |
// validate | reload", "logins PASSWD ROOT", "rm PATH", "rmdir PATH".
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/priv/privs.hpp"
#include "core/process/command_outcome.hpp"
#include "core/result.hpp"
#include "core/validation/name.hpp"
#include "core/validation/password.hpp"
#include "distro/distro.hpp"
#include "ops/logins/login_tools.hpp"
#include "ops/safe_write/config_host.hpp"
#include "support/exited.hpp"

namespace qorin::ops::logins::scripted {

using core::process::CommandOutcome;

inline const distro::DebianAdapter kDebian;

using qorin::test::exited;

inline std::string octal(std::uint32_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", mode);
  return buf;
}

// Programs are named by base name in the records, so a test does not depend on
// where the distribution keeps a tool.
inline std::string command_line(const std::string& program, const std::vector<std::string>& args) {
  std::string line = program.substr(program.rfind('/') + 1);
  for (const auto& a : args) line += " " + a;
  return line;
}

inline core::validation::AccountName account(std::string_view name) {
  return core::validation::AccountName::parse(name).value();
}
inline core::validation::Password password(std::string_view text) {
  return core::validation::Password::parse(text).value();
}

// The table of program answers and the record of calls, which every scripted
// host of the login areas keeps alike.
template <class Error>
class ScriptedPrograms {
 public:
  template <class T>
  using Result = core::Result<T, Error>;
  using Answer = std::function<Result<CommandOutcome>(const std::vector<std::string>& args)>;

  // Answers for a tool, by base name ("useradd"); a tool not named exits 0.
  std::map<std::string, Answer> programs;
  void answer(const std::string& tool, CommandOutcome outcome) {
    programs[tool] = [outcome](const std::vector<std::string>&) {
      return Result<CommandOutcome>(outcome);
    };
  }
  // Answers given in turn, the last one repeated.
  void answers(const std::string& tool, std::vector<Result<CommandOutcome>> in_turn) {
    programs[tool] = [q = std::move(in_turn), n = std::size_t{0}](
                         const std::vector<std::string>&) mutable {
      auto r = q[std::min(n, q.size() - 1)];
      ++n;
      return r;
    };
  }

  mutable std::vector<std::string> calls;

 protected:
  Result<CommandOutcome> scripted_run(const std::string& program,
                                      const std::vector<std::string>& args,
                                      const std::optional<std::string>& input) const {
    std::string line = command_line(program, args);
    if (input) line += " <<" + *input;
    calls.push_back(line);
    auto found = programs.find(program.substr(program.rfind('/') + 1));
    if (found == programs.end()) return exited(0);
    return found->second(args);
  }
};

template <class Error, class LoginName>
class ScriptedJailHost : public ScriptedPrograms<Error> {
 public:
  template <class T>
  using Result = core::Result<T, Error>;

  // The ids each account_ownership call returns, in turn (the last repeats).
  std::vector<Result<core::privs::AccountIds>> ids{core::privs::AccountIds{1001, 1001}};
  mutable std::size_t ids_read = 0;

  std::string passwd;
  bool passwd_unreadable = false;

  mutable std::set<std::string> existing;  // paths path_exists reports
  std::optional<Error> directory_error, write_error, remove_error;

 protected:
  // The passwd text names the jail root of the protocol, which the base does
  // not know.
  explicit ScriptedJailHost(std::string passwd_text) : passwd(std::move(passwd_text)) {}

  Result<core::privs::AccountIds> scripted_ownership() const {
    this->calls.push_back("ids");
    return ids[std::min(ids_read++, ids.size() - 1)];
  }
  Result<void> scripted_mkdir(const std::string& path, std::uint32_t mode) const {
    this->calls.push_back("mkdir " + path + " " + octal(mode));
    if (directory_error) return core::Err{*directory_error};
    existing.insert(path);
    return core::Unit{};
  }
  // The caller keeps the text where its tests read it.
  Result<void> scripted_write(const std::string& path, const safe_write::Command& validate,
                              const safe_write::Command& reload) const {
    this->calls.push_back("write " + path + " | " + command_line(validate.program, validate.args) +
                          " | " + command_line(reload.program, reload.args));
    if (write_error) return core::Err{*write_error};
    existing.insert(path);
    return core::Unit{};
  }
  Result<std::vector<LoginName>> scripted_logins(const std::string& passwd_path,
                                                 const core::validation::AccountName& account,
                                                 const std::string& jail_root) const {
    this->calls.push_back("logins " + passwd_path + " " + jail_root);
    if (passwd_unreadable) return core::Err{Error(Error::Kind::AccountMissing)};
    return logins::jail_logins<LoginName>(passwd, account, jail_root);
  }
  Result<void> scripted_remove(const char* verb, const std::string& path) const {
    this->calls.push_back(std::string(verb) + " " + path);
    if (remove_error) return core::Err{*remove_error};
    existing.erase(path);
    return core::Unit{};
  }
};

}  // namespace qorin::ops::logins::scripted
