/*
 * Recognises the tools by name and sets up their commands before they start: a time limit first,
 * then survival of the agent and the shared turn. Other commands pass through untouched.
 */
#include "ops/accounts/account_database_writers.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>

namespace qorin::ops::accounts {

std::span<const std::string_view> account_database_writers() {
  static constexpr std::string_view kWriters[] = {"useradd", "usermod",  "userdel", "chpasswd",
                                                   "groupadd", "groupmod", "groupdel", "gpasswd",
                                                   "chage",   "newusers", "chfn",    "chsh"};
  return kWriters;
}

bool is_account_database_writer(std::string_view program) {
  // "/usr/sbin/useradd" is compared as "useradd"; a name without a slash is compared whole.
  const auto slash = program.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  const auto writers = account_database_writers();
  return std::find(writers.begin(), writers.end(), name) != writers.end();
}

core::process::ChildCommand& take_account_database_turn(core::process::ChildCommand& command) {
  // One mutex for the whole process, shared by the commands of all accounts.
  static std::mutex turn;
  if (!is_account_database_writer(command.program())) return command;
  const std::chrono::milliseconds bound = kAccountDatabaseTurnLimit;
  // No limit or 60 seconds becomes 30 seconds; a limit of 10 seconds stays.
  if (!command.limit() || *command.limit() > bound) command.time_limit(bound);
  return command.outlive_agent().hold_until_collected(turn);
}

}  // namespace qorin::ops::accounts
