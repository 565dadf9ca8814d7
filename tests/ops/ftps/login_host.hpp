// A scripted FtpsHost for the login and jail operations (LoginFtpsHost).
// Programs, ids, the password database and the recorded calls work as in
// every scripted jail host (ops/logins/scripted_jail_host.hpp); on top, the
// unit files live in memory, so a test reads what was written
// ("read PATH" is recorded too). The daemon's own slots are not scripted
// here (see fake_host.hpp).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ops/ftps/ftps_host.hpp"
#include "ops/logins/scripted_jail_host.hpp"

namespace qorin::ops::ftps::testing {

using logins::scripted::account;
using logins::scripted::exited;
using logins::scripted::kDebian;
using logins::scripted::password;

// Implements the FtpsHost slots for login and jail tests by passing them to the scripted_
// functions of the base, which decide the result. Configuration files are the exception: their
// text is kept in a map that write_config fills, read_config looks up and remove_file empties. The
// slots are const, so the map has to be mutable. The daemon's slots return fixed values, and two
// of them also fail the test when called.
class LoginFtpsHost : public FtpsHost,
                      public logins::scripted::ScriptedJailHost<FtpsError,
                                                                core::validation::FtpsUserName> {
 public:
  // The starting password database has the account shop and one login, shop_web. Both have uid and
  // gid 1001, and the login's home is the account's directory below /var/lib/qorin-ftps.
  LoginFtpsHost()
      : ScriptedJailHost(
            "root:x:0:0:root:/root:/bin/bash\n"
            "shop:x:1001:1001::/home/shop:/usr/sbin/nologin\n"
            "shop_web:x:1001:1001::/var/lib/qorin-ftps/shop:/usr/sbin/nologin\n") {}

  mutable std::map<std::string, std::string> files;  // what read_config finds
  // When set, every read_config fails, whatever the map holds.
  bool config_unreadable = false;

  FtpsResult<CommandOutcome> run(const std::string& program,
                                 const std::vector<std::string>& args) const override {
    // No input is passed as an empty optional, which keeps this call distinct from run_with_stdin
    // with an empty string.
    return scripted_run(program, args, std::nullopt);
  }
  FtpsResult<CommandOutcome> run_with_stdin(const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::string& input) const override {
    return scripted_run(program, args, input);
  }
  FtpsResult<std::optional<std::string>> read_config(const std::string& path) const override {
    // Recorded before the result is decided, so a read that fails or finds nothing still appears
    // among the calls.
    calls.push_back("read " + path);
    if (config_unreadable) return core::Err{FtpsError(FtpsError::Kind::ConfigUnreadable)};
    auto found = files.find(path);
    // A missing file is a success without text, not an error; callers have to tell the two apart.
    if (found == files.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }
  FtpsResult<void> write_config(const std::string& path, const std::string& text,
                                const Command& validate, const Command& reload) const override {
    auto written = scripted_write(path, validate, reload);
    // The text is stored only when the scripted write succeeds, so after a refused write a test
    // still finds the previous content.
    if (written) files[path] = text;
    return written;
  }
  FtpsResult<core::privs::AccountIds> account_ownership(
      const core::validation::AccountName&) const override {
    // The account name is ignored: the ids are the same whichever account is asked for.
    return scripted_ownership();
  }
  FtpsResult<void> create_directory(const std::string& path, std::uint32_t mode) const override {
    return scripted_mkdir(path, mode);
  }
  FtpsResult<std::vector<core::validation::FtpsUserName>> account_logins(
      const std::string& passwd_path, const core::validation::AccountName& account,
      const std::string& jail_root) const override {
    return scripted_logins(passwd_path, account, jail_root);
  }
  // Looks in the base's set of existing paths and not in the map above, so a test that puts a text
  // into files has to add the path there as well if it should exist.
  bool path_exists(const std::string& path) const override { return existing.count(path) != 0; }
  FtpsResult<void> remove_file(const std::string& path) const override {
    auto removed = scripted_remove("rm", path);
    // A refused removal keeps the text, just as a refused write does.
    if (removed) files.erase(path);
    return removed;
  }
  FtpsResult<void> remove_directory(const std::string& path) const override {
    return scripted_remove("rmdir", path);
  }
  // Not used by the login operations.
  FtpsResult<void> record_disabled(bool) const override {
    // This marks the test as failed but does not end it, so the function still has to return a
    // value.
    ADD_FAILURE() << "record_disabled";
    return core::Unit{};
  }

  // Not used by the login operations.
  FtpsResult<std::optional<std::string>> run_candidate(const std::string&, const std::string&,
                                                       const std::vector<std::string>&,
                                                       std::chrono::nanoseconds) const override {
    ADD_FAILURE() << "run_candidate";
    return std::optional<std::string>();
  }
  // Unlike the two slots above, this one and the rest return a fixed answer without failing the
  // test.
  FtpsResult<std::uint16_t> ephemeral_port() const override { return std::uint16_t{0}; }
  core::Result<void, int> bind_ipv6_listener() const override { return core::Unit{}; }
  std::optional<std::string> control_port_greeting(std::uint16_t) const override {
    return std::nullopt;
  }
  FtpsResult<ssl::CertificateState> certificate_state(const core::validation::Domain&) const override {
    return core::Err{FtpsError(FtpsError::Kind::ConfigUnreadable)};
  }
};

// Takes the value without checking for an error, so tests must pass an account name and a suffix
// that together form a valid login.
inline core::validation::FtpsUserName login(std::string_view account_name, std::string_view suffix) {
  return core::validation::FtpsUserName::for_account(account(account_name), suffix).value();
}

}  // namespace qorin::ops::ftps::testing
