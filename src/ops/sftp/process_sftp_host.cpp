/*
 * Carries out the SFTP operations' requests on the real system, through child processes and the
 * shared login and safe-write helpers. The run overload with an input argument serves the account
 * tools; the one without serves the configuration writer, which write_config reaches by passing
 * this object as the host. Helper failures become SftpError kinds here, so the detail of a
 * helper's own error does not pass this layer.
 */
#include "ops/sftp/process_sftp_host.hpp"

#include "ops/accounts/account_database_writers.hpp"
#include "ops/logins/jail_fs.hpp"
#include "ops/logins/login_tools.hpp"
#include "ops/safe_write/render_validate_swap.hpp"

namespace qorin::ops::sftp {

using K = SftpError::Kind;

core::Result<safe_write::CommandOutcome, safe_write::SafeWriteError> ProcessSftpHost::run(
    const std::string& program, const std::vector<std::string>& args) {
  return safe_write::run_config_command(program, args, program_limit_);
}

SftpResult<core::process::CommandOutcome> ProcessSftpHost::run(
    const std::string& program, const std::vector<std::string>& args,
    const std::optional<std::string>& input) {
  core::process::ChildCommand command(program);
  command.args(args);
  core::process::apply_child_environment(command);
  command.time_limit(program_limit_);
  // Stdin is piped only when there is input. Passwords come this way, since arguments can show in
  // the process list.
  if (input) command.set_stdin(core::process::Stdio::piped());
  accounts::take_account_database_turn(command);
  // A child that dies while being fed is reaped by `output` before it
  // returns; nothing is left running.
  auto outcome = command.output(input ? std::string_view(*input) : std::string_view());
  // Status -1 marks a command that gave no outcome. A program that ran and exited non-zero is a
  // success at this level, and the caller must judge its exit_status.
  if (!outcome) return core::Err{SftpError::tool_failed(-1)};
  return std::move(outcome).value();
}

SftpResult<core::privs::AccountIds> ProcessSftpHost::account_ownership(
    const core::validation::AccountName& account) {
  auto ids = core::privs::AccountIds::resolve(account);
  if (!ids) return core::Err{SftpError(K::AccountMissing)};
  return *ids;
}

SftpResult<void> ProcessSftpHost::create_directory(const std::string& path, std::uint32_t mode) {
  if (!logins::make_directory(path, mode)) return core::Err{SftpError(K::JailFailed)};
  return core::Unit{};
}

SftpResult<void> ProcessSftpHost::write_config(const std::string& path, const std::string& text,
                                               const safe_write::Command& validate,
                                               const safe_write::Command& reload) {
  if (!safe_write::write_config(*this, path, text, validate, reload)) {
    return core::Err{SftpError(K::JailFailed)};
  }
  return core::Unit{};
}

SftpResult<std::vector<core::validation::SftpUserName>> ProcessSftpHost::account_logins(
    const std::string& passwd_path, const core::validation::AccountName& account,
    const std::string& jail_root) {
  auto text = logins::read_password_database(passwd_path);
  // An unreadable database is an error, not an empty list, so remove_account_sftp stops before it
  // tears down a jail whose logins it could not see.
  if (!text) return core::Err{SftpError(K::AccountMissing)};
  return logins::jail_logins<core::validation::SftpUserName>(*text, account, jail_root);
}

bool ProcessSftpHost::path_exists(const std::string& path) { return logins::path_exists(path); }

SftpResult<void> ProcessSftpHost::remove_file(const std::string& path) {
  if (!logins::remove_file(path)) return core::Err{SftpError(K::JailFailed)};
  return core::Unit{};
}

SftpResult<void> ProcessSftpHost::remove_directory(const std::string& path) {
  if (!logins::remove_empty_directory(path)) return core::Err{SftpError(K::JailFailed)};
  return core::Unit{};
}

}  // namespace qorin::ops::sftp
