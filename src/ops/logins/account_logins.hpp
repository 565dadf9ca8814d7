// The FTPS and SFTP logins of a hosting account. A login is a password
// database entry of its own that shares the account's uid and is homed at
// the root of the account's FTPS or SFTP jail; its lock state lives only in
// the shadow database, read through `passwd -S`.
#pragma once

#include <optional>
#include <string_view>

#include "core/validation/name.hpp"
#include "distro/adapter/distro_adapter.hpp"
#include "ops/logins/logins_host.hpp"
#include "ops/logins/model/account_login_set.hpp"

namespace qorin::ops::logins {

// Reads the password database, finds the account's first entry (none:
// AccountUnreadable) and sorts every other entry with its uid into logins
// (home exactly a jail root and a name that decodes as that protocol's login
// of the account) and unrecognised entries; entries of other uids are
// ignored. Then `passwd -S LOGIN` for each login in order: a tool failure is
// ToolFailed with its status, a first line that is not "LOGIN STATUS ..."
// StatusUnreadable; a status beginning with "L" is locked. Takes no lock.
LoginsResult<AccountLoginSet> account_logins(const LoginsHost& host,
                                             const distro::adapter::DistroAdapter& adapter,
                                             const core::validation::AccountName& account);

// The first line of `output` (a carriage return before its line feed
// removed), as passwd -S prints it: true when its first word is `name` and
// its second begins with "L"; false for another second word; nothing when
// either word is missing or the first is not `name`.
std::optional<bool> locked_status(std::string_view output, std::string_view name);

}  // namespace qorin::ops::logins
