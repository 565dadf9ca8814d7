#include "ops/db/process_db_host.hpp"

#include <algorithm>
#include <csignal>
#include <string>
#include <thread>

#include "core/process/spawn.hpp"
#include "core/text/utf8.hpp"
#include "ops/db/server_sessions.hpp"
#include "ops/db/statement_bounds.hpp"

namespace qorin::ops::db {

namespace process = core::process;

ProcessDbHost::ProcessDbHost(const distro::DistroAdapter& adapter)
    : client_path_(adapter.mysql_client_binary()) {}

bool refuses_statement(std::string_view statement) {
  if (statement.size() > kMaxStatementBytes) return true;
  if (statement.find(';') != std::string_view::npos) return true;
  for (std::size_t pos = 0; pos < statement.size();) {
    const core::text::CodePoint cp = core::text::decode_at(statement, pos);
    if (!cp.valid) return true;
    if (cp.value <= 0x1F || (cp.value >= 0x7F && cp.value <= 0x9F)) return true;
    pos += cp.size;
  }
  return false;
}

DbResult<std::string> ProcessDbHost::execute(std::string_view statement) const {
  if (refuses_statement(statement)) return core::Err{DbError(DbError::Kind::StatementRefused)};
  const auto until = std::chrono::steady_clock::now() + kConnectionWait;
  // Starts short: the connection the agent waits for frees as soon as the
  // agent's other statement ends.
  std::chrono::milliseconds pause{10};
  for (;;) {
    auto outcome = run_once(statement);
    if (outcome || !failed_with(outcome.error(), ServerError::TooManyConnections) ||
        std::chrono::steady_clock::now() + pause > until) {
      return outcome;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
}

DbResult<std::string> ProcessDbHost::run_once(std::string_view statement) const {
  process::ChildCommand command(client_path_);
  command.arg("--batch").arg("--skip-column-names").arg(bounded_session_option(kShortStatementSeconds));
  command.time_limit(kShortClientLimit);
  process::apply_child_environment(command);
  command.set_stdin(process::Stdio::piped())
      .set_stdout(process::Stdio::piped())
      .set_stderr(process::Stdio::piped());
  auto child = command.spawn();
  if (!child) return core::Err{DbError(DbError::Kind::ClientNotStarted)};

  std::string input(statement);
  input.push_back('\n');
  process::OutputCapture capture;
  capture.stdout_max = kMaxOutputBytes;
  capture.raw_bytes = true;
  // A client that exits before it has read the statement (it could not
  // reach the server) is judged by its exit, not by the failed write.
  auto outcome = child->wait_with_output(input, capture);
  if (!outcome) {
    // Over the limit, the client has been killed and reaped already; any
    // other failure drops the child, which kills and reaps it.
    if (outcome.error().kind() == core::IoError::Kind::TooLarge) {
      return core::Err{DbError(DbError::Kind::OutputUnreadable)};
    }
    if (outcome.error().kind() == core::IoError::Kind::TimedOut) {
      return core::Err{DbError::client_killed(SIGKILL)};
    }
    return core::Err{DbError(DbError::Kind::ClientNotStarted)};
  }
  if (!core::text::is_valid_utf8(outcome->stdout)) {
    return core::Err{DbError(DbError::Kind::OutputUnreadable)};
  }
  if (outcome->exit_status == 0) return std::move(outcome->stdout);
  if (outcome->exit_status > 0) {
    return core::Err{DbError::from_client(outcome->exit_status,
                                          core::text::utf8_lossy(outcome->stderr))};
  }
  return core::Err{DbError::client_killed(outcome->term_signal)};
}

}  // namespace qorin::ops::db
