// Where an account's login jail lives and how its bind mount is named; the
// FTPS and SFTP jails differ only in their base directory.
#pragma once

#include <string>
#include <string_view>

#include "core/validation/name.hpp"

namespace qorin::ops::logins {

// The six places of one account's jail: `root` is the root-owned directory
// the logins are chrooted into, `home` the mount point inside it, `source`
// the account's real home, `unit_name`/`unit_path` the mount unit.
struct JailLayout {
  std::string account;
  std::string root;       // base + "/" + account
  std::string home;       // root + "/home"
  std::string source;     // "/home/" + account
  std::string unit_name;  // systemd_escape(home) + ".mount"
  std::string unit_path;  // unit_directory + "/" + unit_name

  bool operator==(const JailLayout&) const = default;
};

// Pure: touches nothing and cannot fail.
JailLayout jail_layout(std::string_view base, const core::validation::AccountName& account,
                       std::string_view unit_directory);

}  // namespace qorin::ops::logins
