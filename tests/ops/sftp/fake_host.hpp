// A scripted SftpHost. Programs, ids, the password database and the recorded
// calls work as in every scripted jail host
// (ops/logins/scripted_jail_host.hpp); the last unit text written is kept for
// the test to read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ops/logins/scripted_jail_host.hpp"
#include "ops/sftp/sftp_host.hpp"

namespace qorin::ops::sftp::testing {

using core::process::CommandOutcome;
using logins::scripted::account;
using logins::scripted::exited;
using logins::scripted::kDebian;
using logins::scripted::octal;
using logins::scripted::password;

// Answers the SFTP operations from values a test sets, so their calls can be checked in order. The
// overrides forward to the base's scripted helpers, except path_exists, which looks the path up in
// `existing`. A test fills in fields such as `programs`, `ids`, `passwd` or `existing` before it
// starts the operation, then reads `calls` and `written` afterwards.
class FakeSftpHost : public SftpHost,
                     public logins::scripted::ScriptedJailHost<SftpError,
                                                               core::validation::SftpUserName> {
 public:
  // shop_web shares uid and gid 1001 with shop and is homed at the jail root, so password and
  // deletion tests find a login without further setup. shop_ftp is absent, which leaves that name
  // free for creation tests.
  FakeSftpHost()
      : ScriptedJailHost(
            "root:x:0:0:root:/root:/bin/bash\n"
            "shop:x:1001:1001::/home/shop:/usr/sbin/nologin\n"
            "shop_web:x:1001:1001::/var/lib/qorin-sftp/shop:/usr/sbin/nologin\n") {}

  std::string written;  // the last unit text written

  SftpResult<CommandOutcome> run(const std::string& program, const std::vector<std::string>& args,
                                 const std::optional<std::string>& input) override {
    return scripted_run(program, args, input);
  }
  SftpResult<core::privs::AccountIds> account_ownership(
      const core::validation::AccountName&) override {
    return scripted_ownership();
  }
  SftpResult<void> create_directory(const std::string& path, std::uint32_t mode) override {
    return scripted_mkdir(path, mode);
  }
  SftpResult<void> write_config(const std::string& path, const std::string& text,
                                const safe_write::Command& validate,
                                const safe_write::Command& reload) override {
    auto done = scripted_write(path, validate, reload);
    // Text of a failed write is dropped, so on a fresh host `written` stays empty when write_error
    // is set.
    if (done) written = text;
    return done;
  }
  SftpResult<std::vector<core::validation::SftpUserName>> account_logins(
      const std::string& passwd_path, const core::validation::AccountName& account,
      const std::string& jail_root) override {
    return scripted_logins(passwd_path, account, jail_root);
  }
  bool path_exists(const std::string& path) override { return existing.count(path) != 0; }
  SftpResult<void> remove_file(const std::string& path) override {
    return scripted_remove("rm", path);
  }
  SftpResult<void> remove_directory(const std::string& path) override {
    return scripted_remove("rmdir", path);
  }
};

// login("shop", "ftp") gives shop_ftp. The pair must form a valid name, because the result is
// unwrapped unchecked.
inline core::validation::SftpUserName login(std::string_view account_name, std::string_view suffix) {
  return core::validation::SftpUserName::for_account(account(account_name), suffix).value();
}

}  // namespace qorin::ops::sftp::testing
