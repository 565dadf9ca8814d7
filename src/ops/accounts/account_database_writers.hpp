// The tools that rewrite the password, shadow or group files, and the one
// turn they take. Every program run for an account, a login or a group that
// may be one of them (the accounts', logins', SFTP and FTPS hosts) goes
// through `take_account_database_turn`, so two of them started by the agent
// never overlap: each tool waits at most 15 seconds for the files' lock and
// then fails ("cannot lock /etc/passwd; try again later"), so a burst of
// account requests made them fail at random. Waiting for our own turn has no
// such limit; the turn itself has one: each tool runs under
// kAccountDatabaseTurnLimit, so a hung helper (a PAM or NSS module) frees
// the turn for every other account instead of holding it for good. Only the
// edit of the databases runs in the turn; a home is removed outside it.
//
// The tools are never cut by the agent's death: they commit the password,
// shadow, group and gshadow files one after the other, and a user left with
// some of them is neither usable nor deletable by the tools. They finish in
// moments, so they are left to finish when the agent dies; while it lives,
// the time limit still ends them.
#pragma once

#include <chrono>
#include <span>
#include <string_view>

#include "core/process/spawn.hpp"

namespace qorin::ops::accounts {

// The tools' names, as their files are named.
std::span<const std::string_view> account_database_writers();

// Whether `program` (by its last path component) is such a tool.
bool is_account_database_writer(std::string_view program);

// How long one tool may hold the writers' turn; far above the moments an
// edit of the databases takes.
inline constexpr std::chrono::seconds kAccountDatabaseTurnLimit{30};

// When `command` runs such a tool: it takes the writers' one turn before the
// child starts and holds it until the child is collected, the child outlives
// the agent, and it runs under kAccountDatabaseTurnLimit (or the command's
// own limit when shorter). Returns `command`.
core::process::ChildCommand& take_account_database_turn(core::process::ChildCommand& command);

}  // namespace qorin::ops::accounts
