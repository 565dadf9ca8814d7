// The FTPS jail of one account: a root-owned directory under
// /var/lib/qorin-ftps that vsftpd chroots the account's FTPS logins into,
// with the account's real home bind-mounted at its "home".
//
// Header only, over the shared layout of qorin_ops_logins: account deletion
// and the monitor derive the jail without linking the FTPS operations.
#pragma once

#include <string>
#include <string_view>

#include "core/validation/name.hpp"
#include "ops/logins/jail_layout.hpp"

namespace qorin::ops::ftps::model {

inline constexpr std::string_view kFtpsJailBase = "/var/lib/qorin-ftps";

struct FtpsJail {
  std::string account;
  std::string root;
  std::string home;
  std::string source;
  std::string unit_name;
  std::string unit_path;

  // `unit_directory` is the adapter's systemd_unit_directory. Cannot fail.
  static FtpsJail for_account(const core::validation::AccountName& account,
                              std::string_view unit_directory) {
    auto j = logins::jail_layout(kFtpsJailBase, account, unit_directory);
    return FtpsJail{std::move(j.account), std::move(j.root),      std::move(j.home),
                    std::move(j.source),  std::move(j.unit_name), std::move(j.unit_path)};
  }

  bool operator==(const FtpsJail&) const = default;
};

}  // namespace qorin::ops::ftps::model
