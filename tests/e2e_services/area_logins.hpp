// Logins made the way the SFTP and FTPS areas make them, for the end-to-end
// tests of the areas that act on an account's logins (locking, deletion).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "distro/distro.hpp"
#include "ops/ftps/create_ftps_user.hpp"
#include "ops/ftps/process_ftps_host.hpp"
#include "ops/sftp/create_sftp_user.hpp"
#include "ops/sftp/process_sftp_host.hpp"

namespace qorin::e2e {

// An SFTP login "NAME_web" and an FTPS login "NAME_up", both with the
// password "Secret-1".
inline void add_area_logins(const std::string& account) {
  const distro::DebianAdapter debian;
  const auto name = core::validation::AccountName::parse(account).value();
  const auto password = core::validation::Password::parse("Secret-1").value();
  ops::sftp::ProcessSftpHost sftp;
  auto s = ops::sftp::create_sftp_user(
      sftp, debian, {name, core::validation::SftpUserName::for_account(name, "web").value(), password});
  ASSERT_TRUE(s) << s.error().to_string();
  const ops::ftps::ProcessFtpsHost ftps;
  auto f = ops::ftps::create_ftps_user(
      ftps, debian, {name, core::validation::FtpsUserName::for_account(name, "up").value(), password});
  ASSERT_TRUE(f) << f.error().message();
}

}  // namespace qorin::e2e
