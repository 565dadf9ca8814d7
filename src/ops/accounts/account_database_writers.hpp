// The tools that rewrite the password, shadow or group files, and the one
// turn they take. Every program run for an account, a login or a group that
// may be one of them (the accounts', logins', SFTP and FTPS hosts) goes
// through `take_account_database_turn`, so two of them started by the agent
// never overlap: each tool waits at most 15 seconds for the files' lock and
// then fails ("cannot lock /etc/passwd; try again later"), so a burst of
// account requests made them fail at random. Waiting for our own turn has no
// such limit.
#pragma once

#include <string_view>

#include "core/process/spawn.hpp"

namespace qorin::ops::accounts {

// Whether `program` (by its last path component) is such a tool.
bool is_account_database_writer(std::string_view program);

// When `command` runs such a tool: it takes the writers' one turn before the
// child starts and holds it until the child is collected. Returns `command`.
core::utils::ChildCommand& take_account_database_turn(core::utils::ChildCommand& command);

}  // namespace qorin::ops::accounts
