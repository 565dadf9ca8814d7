// A scripted SftpHost. Programs answer from a table by base name (exit 0
// with no output unless told otherwise); the password database, the ids and
// the paths that exist come from fields. Every call is recorded as one line:
// "tool arg ...", "tool arg ... <<input" for a fed program, "mkdir PATH
// MODE", "write PATH | validate | reload", "logins ROOT", "rm PATH",
// "rmdir PATH".
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "distro/distro.hpp"
#include "core/validation/password.hpp"
#include "ops/logins/login_tools.hpp"
#include "ops/sftp/sftp_host.hpp"

namespace qorin::ops::sftp::testing {

using core::utils::CommandOutcome;

inline const distro::DebianAdapter kDebian;

inline CommandOutcome exited(int status, std::string out = "", std::string err = "") {
  CommandOutcome o;
  o.stdout = std::move(out);
  o.stderr = std::move(err);
  o.exit_status = status;
  return o;
}

inline std::string octal(std::uint32_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", mode);
  return buf;
}

class FakeSftpHost : public SftpHost {
 public:
  using Answer = std::function<SftpResult<CommandOutcome>(const std::vector<std::string>& args)>;

  // Answers for a tool, by base name ("useradd").
  std::map<std::string, Answer> programs;
  void answer(const std::string& tool, CommandOutcome outcome) {
    programs[tool] = [outcome](const std::vector<std::string>&) {
      return SftpResult<CommandOutcome>(outcome);
    };
  }
  // Answers given in turn, the last one repeated.
  void answers(const std::string& tool, std::vector<SftpResult<CommandOutcome>> in_turn) {
    programs[tool] = [q = std::move(in_turn), n = std::size_t{0}](
                         const std::vector<std::string>&) mutable {
      auto r = q[std::min(n, q.size() - 1)];
      ++n;
      return r;
    };
  }

  // The ids each account_ownership call returns, in turn (the last repeats).
  std::vector<SftpResult<core::privs::AccountIds>> ids{core::privs::AccountIds{1001, 1001}};
  std::size_t ids_read = 0;

  std::string passwd =
      "root:x:0:0:root:/root:/bin/bash\n"
      "shop:x:1001:1001::/home/shop:/usr/sbin/nologin\n"
      "shop_web:x:1001:1001::/var/lib/qorin-sftp/shop:/usr/sbin/nologin\n";
  bool passwd_unreadable = false;

  std::set<std::string> existing;  // paths path_exists reports
  std::optional<SftpError> directory_error, write_error, remove_error;
  std::string written;  // the last unit text written

  std::vector<std::string> calls;

  SftpResult<CommandOutcome> run(const std::string& program, const std::vector<std::string>& args,
                                 const std::optional<std::string>& input) override {
    const std::string tool = program.substr(program.rfind('/') + 1);
    std::string line = tool;
    for (const auto& a : args) line += " " + a;
    if (input) line += " <<" + *input;
    calls.push_back(line);
    auto found = programs.find(tool);
    if (found == programs.end()) return exited(0);
    return found->second(args);
  }
  SftpResult<core::privs::AccountIds> account_ownership(
      const core::validation::AccountName&) override {
    calls.push_back("ids");
    return ids[std::min(ids_read++, ids.size() - 1)];
  }
  SftpResult<void> create_directory(const std::string& path, std::uint32_t mode) override {
    calls.push_back("mkdir " + path + " " + octal(mode));
    if (directory_error) return core::Err{*directory_error};
    existing.insert(path);
    return core::Unit{};
  }
  SftpResult<void> write_config(const std::string& path, const std::string& text,
                                const safe_write::Command& validate,
                                const safe_write::Command& reload) override {
    auto command = [](const safe_write::Command& c) {
      std::string s = c.program.substr(c.program.rfind('/') + 1);
      for (const auto& a : c.args) s += " " + a;
      return s;
    };
    calls.push_back("write " + path + " | " + command(validate) + " | " + command(reload));
    if (write_error) return core::Err{*write_error};
    written = text;
    existing.insert(path);
    return core::Unit{};
  }
  SftpResult<std::vector<core::validation::SftpUserName>> account_logins(
      const std::string& passwd_path, const core::validation::AccountName& account,
      const std::string& jail_root) override {
    calls.push_back("logins " + passwd_path + " " + jail_root);
    if (passwd_unreadable) return core::Err{SftpError(SftpError::Kind::AccountMissing)};
    return logins::jail_logins<core::validation::SftpUserName>(passwd, account, jail_root);
  }
  bool path_exists(const std::string& path) override { return existing.count(path) != 0; }
  SftpResult<void> remove_file(const std::string& path) override {
    calls.push_back("rm " + path);
    if (remove_error) return core::Err{*remove_error};
    existing.erase(path);
    return core::Unit{};
  }
  SftpResult<void> remove_directory(const std::string& path) override {
    calls.push_back("rmdir " + path);
    if (remove_error) return core::Err{*remove_error};
    existing.erase(path);
    return core::Unit{};
  }
};

inline core::validation::AccountName account(std::string_view name) {
  return core::validation::AccountName::parse(name).value();
}
inline core::validation::SftpUserName login(std::string_view account_name, std::string_view suffix) {
  return core::validation::SftpUserName::for_account(account(account_name), suffix).value();
}
inline core::validation::Password password(std::string_view text) {
  return core::validation::Password::parse(text).value();
}

}  // namespace qorin::ops::sftp::testing
