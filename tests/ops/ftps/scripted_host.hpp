// A scripted FtpsHost for the login and jail operations. Programs answer
// from a table by base name (exit 0 with no output unless told otherwise);
// the password database, the ids, the unit files and the paths that exist
// come from fields. Every call is recorded as one line: "tool arg ...",
// "tool arg ... <<input" for a fed program, "mkdir PATH MODE", "read PATH",
// "write PATH | validate | reload", "logins ROOT", "rm PATH", "rmdir PATH".
// The daemon's own slots are not scripted here (see fake_host.hpp).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/validation/password.hpp"
#include "distro/distro.hpp"
#include "ops/ftps/ftps_host.hpp"
#include "ops/logins/login_tools.hpp"

namespace qorin::ops::ftps::testing {

inline const distro::DebianAdapter kDebian;

inline CommandOutcome exited(int status, std::string out = "", std::string err = "") {
  CommandOutcome o;
  o.stdout = std::move(out);
  o.stderr = std::move(err);
  o.exit_status = status;
  return o;
}

class ScriptedFtpsHost : public FtpsHost {
 public:
  using Answer = std::function<FtpsResult<CommandOutcome>(const std::vector<std::string>& args)>;

  std::map<std::string, Answer> programs;
  void answer(const std::string& tool, CommandOutcome outcome) {
    programs[tool] = [outcome](const std::vector<std::string>&) {
      return FtpsResult<CommandOutcome>(outcome);
    };
  }
  // Answers given in turn, the last one repeated.
  void answers(const std::string& tool, std::vector<FtpsResult<CommandOutcome>> in_turn) {
    programs[tool] = [q = std::move(in_turn), n = std::size_t{0}](
                         const std::vector<std::string>&) mutable {
      auto r = q[std::min(n, q.size() - 1)];
      ++n;
      return r;
    };
  }

  std::vector<FtpsResult<core::privs::AccountIds>> ids{core::privs::AccountIds{1001, 1001}};
  mutable std::size_t ids_read = 0;

  std::string passwd =
      "root:x:0:0:root:/root:/bin/bash\n"
      "shop:x:1001:1001::/home/shop:/usr/sbin/nologin\n"
      "shop_web:x:1001:1001::/var/lib/qorin-ftps/shop:/usr/sbin/nologin\n";
  bool passwd_unreadable = false;

  mutable std::set<std::string> existing;                 // paths path_exists reports
  mutable std::map<std::string, std::string> files;       // what read_config finds
  bool config_unreadable = false;
  std::optional<FtpsError> directory_error, write_error, remove_error;

  mutable std::vector<std::string> calls;

  FtpsResult<CommandOutcome> run(const std::string& program,
                                 const std::vector<std::string>& args) const override {
    return answer_for(program, args, std::nullopt);
  }
  FtpsResult<CommandOutcome> run_with_stdin(const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::string& input) const override {
    return answer_for(program, args, input);
  }
  FtpsResult<std::optional<std::string>> read_config(const std::string& path) const override {
    calls.push_back("read " + path);
    if (config_unreadable) return core::Err{FtpsError(FtpsError::Kind::ConfigUnreadable)};
    auto found = files.find(path);
    if (found == files.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }
  FtpsResult<void> write_config(const std::string& path, const std::string& text,
                                const Command& validate, const Command& reload) const override {
    auto command = [](const Command& c) {
      std::string s = c.program.substr(c.program.rfind('/') + 1);
      for (const auto& a : c.args) s += " " + a;
      return s;
    };
    calls.push_back("write " + path + " | " + command(validate) + " | " + command(reload));
    if (write_error) return core::Err{*write_error};
    files[path] = text;
    existing.insert(path);
    return core::Unit{};
  }
  FtpsResult<core::privs::AccountIds> account_ownership(
      const core::validation::AccountName&) const override {
    calls.push_back("ids");
    return ids[std::min(ids_read++, ids.size() - 1)];
  }
  FtpsResult<void> create_directory(const std::string& path, std::uint32_t mode) const override {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", mode);
    calls.push_back("mkdir " + path + " " + buf);
    if (directory_error) return core::Err{*directory_error};
    existing.insert(path);
    return core::Unit{};
  }
  FtpsResult<std::vector<core::validation::FtpsUserName>> account_logins(
      const std::string& passwd_path, const core::validation::AccountName& account,
      const std::string& jail_root) const override {
    calls.push_back("logins " + passwd_path + " " + jail_root);
    if (passwd_unreadable) return core::Err{FtpsError(FtpsError::Kind::AccountMissing)};
    return logins::jail_logins<core::validation::FtpsUserName>(passwd, account, jail_root);
  }
  bool path_exists(const std::string& path) const override { return existing.count(path) != 0; }
  FtpsResult<void> remove_file(const std::string& path) const override {
    calls.push_back("rm " + path);
    if (remove_error) return core::Err{*remove_error};
    existing.erase(path);
    files.erase(path);
    return core::Unit{};
  }
  FtpsResult<void> remove_directory(const std::string& path) const override {
    calls.push_back("rmdir " + path);
    if (remove_error) return core::Err{*remove_error};
    existing.erase(path);
    return core::Unit{};
  }

  // Not used by the login operations.
  FtpsResult<std::optional<std::string>> run_candidate(const std::string&, const std::string&,
                                                       const std::vector<std::string>&,
                                                       std::chrono::nanoseconds) const override {
    ADD_FAILURE() << "run_candidate";
    return std::optional<std::string>();
  }
  FtpsResult<std::uint16_t> ephemeral_port() const override { return std::uint16_t{0}; }
  core::Result<void, int> bind_ipv6_listener() const override { return core::Unit{}; }
  std::optional<std::string> control_port_greeting(std::uint16_t) const override {
    return std::nullopt;
  }
  FtpsResult<ssl::CertificateState> certificate_state(const core::validation::Domain&) const override {
    return core::Err{FtpsError(FtpsError::Kind::ConfigUnreadable)};
  }

 private:
  FtpsResult<CommandOutcome> answer_for(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::optional<std::string>& input) const {
    const std::string tool = program.substr(program.rfind('/') + 1);
    std::string line = tool;
    for (const auto& a : args) line += " " + a;
    if (input) line += " <<" + *input;
    calls.push_back(line);
    auto found = programs.find(tool);
    if (found == programs.end()) return exited(0);
    return found->second(args);
  }
};

inline core::validation::AccountName account(std::string_view name) {
  return core::validation::AccountName::parse(name).value();
}
inline core::validation::FtpsUserName login(std::string_view account_name, std::string_view suffix) {
  return core::validation::FtpsUserName::for_account(account(account_name), suffix).value();
}
inline core::validation::Password password(std::string_view text) {
  return core::validation::Password::parse(text).value();
}

}  // namespace qorin::ops::ftps::testing
