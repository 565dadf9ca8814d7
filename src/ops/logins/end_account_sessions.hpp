// Ending every process of a hosting account's uid, which its FTPS and SFTP
// sessions share. The kill is aimed by uid, so the identity behind the uid
// is checked first: a uid that is not a hosting account's (root, a system
// user, an entry homed anywhere but /home/NAME) is never signalled.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/priv/privs.hpp"

#include "core/validation/name.hpp"
#include "distro/adapter/distro_adapter.hpp"
#include "ops/logins/logins_host.hpp"

namespace qorin::ops::logins {

// The uid and gid of the account when core::privs::hosting_entry finds it a
// hosting account, over the host's password and group databases and
// /etc/login.defs: uid 0 is RootAccount, a home other than exactly
// "/home/NAME" ForeignHome, any other refusal (no entry among them)
// AccountUnreadable. Reads the databases afresh; runs nothing.
LoginsResult<core::privs::AccountIds> hosting_ids(const LoginsHost& host,
                                                  const distro::adapter::DistroAdapter& adapter,
                                                  const core::validation::AccountName& account);

// hosting_ids, giving the uid.
LoginsResult<std::uint32_t> hosting_uid(const LoginsHost& host,
                                        const distro::adapter::DistroAdapter& adapter,
                                        const core::validation::AccountName& account);

// hosting_ids, the account's set-id files disarmed (in its home and the
// shared temporary trees; not when `disarm` is false: a caller that has
// walked them already), then accounts::end_account_processes on the host:
// every process of the uid ends, and the answer is how many ran before the
// first kill. Processes that outlive every round are CullIncomplete with their
// count; /proc that cannot be listed or a kill that cannot be sent is
// CullFailed(-1), with one warning that says why.
LoginsResult<std::uint32_t> end_account_sessions(const LoginsHost& host,
                                                 const distro::adapter::DistroAdapter& adapter,
                                                 const core::validation::AccountName& account,
                                                 bool disarm = true);

}  // namespace qorin::ops::logins
