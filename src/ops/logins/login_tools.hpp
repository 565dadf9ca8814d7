// What the FTPS and SFTP login operations hand the account tools and read
// back from them. Both protocols run the same tools the same way; only the
// group, the jail and the error type differ, so the texts are made here once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process/host_data.hpp"
#include "core/validation/name.hpp"

namespace qorin::ops::logins {

// Logs a warning that an account tool exited with `status`: the tool's path
// and status, and its standard error trimmed and cut to 512 characters. Never
// called for chpasswd, whose standard error may echo the password.
void warn_tool_failed(std::string_view target, std::string_view program, int status,
                      std::string_view standard_error);

// Statuses that carry a meaning.
inline constexpr int kUseraddNameInUse = 9;
inline constexpr int kUserdelNoSuchUser = 6;
inline constexpr int kGetentNoSuchEntry = 2;

// useradd's 13 arguments: a login homed at the jail root (never created),
// without a shell, in `group`, sharing the account's ids.
std::vector<std::string> useradd_arguments(std::string_view jail_root, std::string_view nologin_shell,
                                           std::string_view group, std::uint32_t uid,
                                           std::uint32_t gid, std::string_view login);

// usermod's arguments that finish a login a cut useradd left: membership
// of `group` added to the group and gshadow files where missing, and the
// shadow entry with useradd's "!" (usermod adds the entry when there is
// none), for the password to be written next.
std::vector<std::string> finish_login_arguments(std::string_view group, std::string_view login);

// userdel's arguments. "--force" because a login shares its account's uid:
// without it userdel refuses ("currently used by process N", status 8)
// whenever any process of that uid runs, a PHP-FPM worker or a cron job of
// the account included. It removes no files: the login has no home of its
// own and no mail spool is asked for.
std::vector<std::string> userdel_arguments(std::string_view login);

// chpasswd's standard input: "name:password\n" and nothing else. The
// password never appears in an argument vector.
std::string chpasswd_input(std::string_view login, std::string_view password);

// The password field of a locked login that holds `password`: "!" and a
// yescrypt hash of it with a fresh random salt, as passwd writes it. Stored
// with `chpasswd -e`, the new password is locked from the moment it exists,
// so no crash can leave a suspended login open. Nothing when the hashing
// library fails.
std::optional<std::string> locked_password_field(std::string_view password);

// The password field of `getent shadow LOGIN`'s output: the first line (one
// trailing "\r" dropped) split at ":", whose first field must be `login`
// exactly and which must have a second field. Nothing otherwise.
std::optional<std::string> shadow_password_field(std::string_view getent_output,
                                                 std::string_view login);

// The logins of one jail: entries of the password database whose home is
// exactly `jail_root` and whose name decodes for `account` (account, "_",
// a suffix). Sorted by bytes, each name once. A name with the account's
// prefix homed elsewhere is not a login, nor is another account's login
// that happens to be homed in this jail.
template <class Name>
std::vector<Name> jail_logins(std::string_view passwd_text,
                              const core::validation::AccountName& account,
                              std::string_view jail_root) {
  std::vector<Name> names;
  for (const auto& entry : core::process::system_accounts(passwd_text)) {
    if (entry.home != jail_root) continue;
    if (auto name = Name::decode(account, entry.name)) names.push_back(std::move(*name));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace qorin::ops::logins
