// The SFTP jail of one account: a root-owned directory under
// /var/lib/qorin-sftp that sshd's managed block chroots the account's SFTP
// logins into ("ChrootDirectory %h"), with the account's real home
// bind-mounted at its "home".
//
// Header only, over the shared layout of qorin_ops_logins: account deletion
// and the monitor derive the jail without linking the SFTP operations.
#pragma once

#include <string>
#include <string_view>

#include "core/validation/name.hpp"
#include "ops/logins/jail_layout.hpp"

namespace qorin::ops::sftp::model {

inline constexpr std::string_view kSftpJailBase = "/var/lib/qorin-sftp";

struct AccountJail {
  std::string account;
  std::string root;
  std::string home;
  std::string source;
  std::string unit_name;
  std::string unit_path;

  // `unit_directory` is the adapter's systemd_unit_directory. Cannot fail.
  static AccountJail for_account(const core::validation::AccountName& account,
                                 std::string_view unit_directory) {
    auto j = logins::jail_layout(kSftpJailBase, account, unit_directory);
    return AccountJail{std::move(j.account), std::move(j.root),      std::move(j.home),
                       std::move(j.source),  std::move(j.unit_name), std::move(j.unit_path)};
  }

  bool operator==(const AccountJail&) const = default;
};

}  // namespace qorin::ops::sftp::model
