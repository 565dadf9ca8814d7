// Logins made the way the SFTP and FTPS areas make them, for the end-to-end
// tests of the areas that act on an account's logins (locking, deletion).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "distro/distro.hpp"
#include "ops/ftps/create_ftps_user.hpp"
#include "ops/ftps/process_ftps_host.hpp"
#include "ops/sftp/create_sftp_user.hpp"
#include "ops/sftp/process_sftp_host.hpp"

namespace qorin::e2e {

// The password field of `login` in /etc/shadow ("" when it has none).
inline std::string shadow_hash(const std::string& login) {
  std::ifstream shadow("/etc/shadow");
  for (std::string line; std::getline(shadow, line);) {
    if (line.rfind(login + ":", 0) != 0) continue;
    const auto start = login.size() + 1;
    return line.substr(start, line.find(':', start) - start);
  }
  return "";
}

// chpasswd's standard input "login:password\n" with the password's hash
// in its place, for chpasswd --encrypted.
inline std::string with_hash(const std::string& input, const std::string& hash) {
  return input.substr(0, input.find(':') + 1) + hash + "\n";
}

// The areas' real hosts, except that a password given to chpasswd is set
// as `hash`, that password's hash: hashing it (yescrypt, slow on purpose)
// costs chpasswd half a second of CPU, and once per test binary is enough.
class HashedSftpHost final : public ops::sftp::SftpHost {
 public:
  explicit HashedSftpHost(std::string hash) : hash_(std::move(hash)) {}
  ops::sftp::SftpResult<core::process::CommandOutcome> run(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         const std::optional<std::string>& input) override {
    if (program != distro::DebianAdapter().chpasswd_binary() || !args.empty() || !input) {
      return real_.run(program, args, input);
    }
    return real_.run(program, {"--encrypted"}, with_hash(*input, hash_));
  }
  ops::sftp::SftpResult<core::privs::AccountIds> account_ownership(
      const core::validation::AccountName& account) override {
    return real_.account_ownership(account);
  }
  ops::sftp::SftpResult<void> create_directory(const std::string& path, std::uint32_t mode) override {
    return real_.create_directory(path, mode);
  }
  ops::sftp::SftpResult<void> write_config(const std::string& path, const std::string& text,
                                           const ops::safe_write::Command& validate,
                                           const ops::safe_write::Command& reload) override {
    return real_.write_config(path, text, validate, reload);
  }
  ops::sftp::SftpResult<std::vector<core::validation::SftpUserName>> account_logins(
      const std::string& passwd_path, const core::validation::AccountName& account,
      const std::string& jail_root) override {
    return real_.account_logins(passwd_path, account, jail_root);
  }
  bool path_exists(const std::string& path) override { return real_.path_exists(path); }
  ops::sftp::SftpResult<void> remove_file(const std::string& path) override { return real_.remove_file(path); }
  ops::sftp::SftpResult<void> remove_directory(const std::string& path) override {
    return real_.remove_directory(path);
  }

 private:
  std::string hash_;
  ops::sftp::ProcessSftpHost real_;
};

class HashedFtpsHost final : public ops::ftps::FtpsHost {
 public:
  explicit HashedFtpsHost(std::string hash) : hash_(std::move(hash)) {}
  ops::ftps::FtpsResult<ops::ftps::CommandOutcome> run(const std::string& program,
                                                       const std::vector<std::string>& args) const override {
    return real_.run(program, args);
  }
  ops::ftps::FtpsResult<std::optional<std::string>> read_config(const std::string& path) const override {
    return real_.read_config(path);
  }
  ops::ftps::FtpsResult<void> write_config(const std::string& path, const std::string& text,
                                           const ops::ftps::Command& validate,
                                           const ops::ftps::Command& reload) const override {
    return real_.write_config(path, text, validate, reload);
  }
  ops::ftps::FtpsResult<std::optional<std::string>> run_candidate(const std::string& program,
                                                                  const std::string& text,
                                                                  const std::vector<std::string>& args,
                                                                  std::chrono::nanoseconds survival) const override {
    return real_.run_candidate(program, text, args, survival);
  }
  ops::ftps::FtpsResult<std::uint16_t> ephemeral_port() const override { return real_.ephemeral_port(); }
  core::Result<void, int> bind_ipv6_listener() const override { return real_.bind_ipv6_listener(); }
  std::optional<std::string> control_port_greeting(std::uint16_t port) const override {
    return real_.control_port_greeting(port);
  }
  ops::ftps::FtpsResult<ops::ssl::CertificateState> certificate_state(
      const core::validation::Domain& domain) const override {
    return real_.certificate_state(domain);
  }
  ops::ftps::FtpsResult<ops::ftps::CommandOutcome> run_with_stdin(const std::string& program,
                                                                  const std::vector<std::string>& args,
                                                                  const std::string& input) const override {
    if (program != distro::DebianAdapter().chpasswd_binary() || !args.empty()) {
      return real_.run_with_stdin(program, args, input);
    }
    return real_.run_with_stdin(program, {"--encrypted"}, with_hash(input, hash_));
  }
  ops::ftps::FtpsResult<core::privs::AccountIds> account_ownership(
      const core::validation::AccountName& account) const override {
    return real_.account_ownership(account);
  }
  ops::ftps::FtpsResult<void> create_directory(const std::string& path, std::uint32_t mode) const override {
    return real_.create_directory(path, mode);
  }
  ops::ftps::FtpsResult<std::vector<core::validation::FtpsUserName>> account_logins(
      const std::string& passwd_path, const core::validation::AccountName& account,
      const std::string& jail_root) const override {
    return real_.account_logins(passwd_path, account, jail_root);
  }
  bool path_exists(const std::string& path) const override { return real_.path_exists(path); }
  ops::ftps::FtpsResult<void> remove_file(const std::string& path) const override {
    return real_.remove_file(path);
  }
  ops::ftps::FtpsResult<void> remove_directory(const std::string& path) const override {
    return real_.remove_directory(path);
  }
  ops::ftps::FtpsResult<void> record_disabled(bool disabled) const override {
    return real_.record_disabled(disabled);
  }

 private:
  std::string hash_;
  ops::ftps::ProcessFtpsHost real_;
};

// An SFTP login "NAME_web" and an FTPS login "NAME_up", both with the
// password "Secret-1": the binary's first SFTP login gets it hashed by
// chpasswd, every later login that same hash.
inline void add_area_logins(const std::string& account) {
  static std::string hash;
  const distro::DebianAdapter debian;
  const auto name = core::validation::AccountName::parse(account).value();
  const auto password = core::validation::Password::parse("Secret-1").value();
  const auto web = core::validation::SftpUserName::for_account(name, "web").value();
  std::optional<ops::sftp::ProcessSftpHost> hashing;
  std::optional<HashedSftpHost> hashed;
  ops::sftp::SftpHost& sftp = hash.empty() ? static_cast<ops::sftp::SftpHost&>(hashing.emplace())
                                           : hashed.emplace(hash);
  auto s = ops::sftp::create_sftp_user(sftp, debian, {name, web, password});
  ASSERT_TRUE(s) << s.error().to_string();
  if (hash.empty()) hash = shadow_hash(web.str());
  ASSERT_EQ(hash.rfind("$", 0), 0u) << "no hash of the password: " << hash;
  const HashedFtpsHost ftps(hash);
  auto f = ops::ftps::create_ftps_user(
      ftps, debian, {name, core::validation::FtpsUserName::for_account(name, "up").value(), password});
  ASSERT_TRUE(f) << f.error().message();
}

}  // namespace qorin::e2e
