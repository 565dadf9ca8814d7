// Ending every process of a hosting account's uid, which its FTPS and SFTP
// sessions share. pkill is aimed by uid, so the identity behind the uid is
// checked first: a uid that is not a hosting account's (root, a system user,
// an entry homed anywhere but /home/NAME) is never signalled.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/validation/name.hpp"
#include "distro/adapter/distro_adapter.hpp"
#include "ops/logins/logins_host.hpp"

namespace qorin::ops::logins {

// The uid of the account's first password-database entry when it is a
// hosting account's: no entry is AccountUnreadable; uid 0 RootAccount; a
// gid of 0 or a uid or gid below UID_MIN / GID_MIN of /etc/login.defs
// AccountUnreadable; a home other than exactly "/home/NAME" ForeignHome.
// Reads the password database afresh; runs nothing.
LoginsResult<std::uint32_t> hosting_uid(const LoginsHost& host,
                                        const distro::adapter::DistroAdapter& adapter,
                                        const core::validation::AccountName& account);

// hosting_uid, then `pkill --signal KILL --count --uid UID`: status 1
// (nothing matched) gives 0, status 0 the count pkill printed, any other
// status CullFailed, a start failure ToolFailed(-1).
LoginsResult<std::uint32_t> end_account_sessions(const LoginsHost& host,
                                                 const distro::adapter::DistroAdapter& adapter,
                                                 const core::validation::AccountName& account);

// pkill's count: the first line, trimmed, as an unsigned 32-bit decimal
// ("+" allowed); anything else counts 0.
std::uint32_t signalled_count(std::string_view output);

}  // namespace qorin::ops::logins
