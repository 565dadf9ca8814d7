// The real database host: the MariaDB command-line client, started once per
// statement.
//
// The client gets no user, password, host or database option and reads the
// statement on standard input, never from its command line, so no SQL (and
// no password inside it) is ever visible in the process table. It runs as
// the agent's own user (root) with only PATH and LC_ALL set, so it reaches
// the server's local socket through the system's client configuration, reads
// no ~/.my.cnf, and is let in (or not) by the server's own authentication of
// that user.
//
// Every statement is bounded (see statement_bounds.hpp): a tenant's lock or
// open transaction holds it kLockWaitSeconds at most, the server ends it
// after kShortStatementSeconds, and the client is killed at
// kShortClientLimit. Standard error plays no part in a successful run
// and is never logged or returned: the client echoes a failing statement
// there, password included; only the error number it names is kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "distro/distro.hpp"
#include "ops/db/db_host.hpp"

namespace qorin::ops::db {

// The most a statement may be, in bytes.
inline constexpr std::size_t kMaxStatementBytes = 4096;
// The most standard output one statement may print, in bytes; one byte more
// kills the client.
inline constexpr std::size_t kMaxOutputBytes = 1048576;
// How long a statement waits for a connection while the server has none to
// give. Tenants may take every ordinary connection (each database user up to
// kMaxUserConnections); the server keeps one more for its privileged user,
// the agent, and that one is busy only while another statement of the
// agent's runs, which is short. Waiting is therefore almost always brief.
// A dump or load of a backup holds it for longer; past this wait the
// statement fails with 1040.
inline constexpr std::chrono::milliseconds kConnectionWait{5000};

class ProcessDbHost final : public DbHost {
 public:
  // Keeps the adapter's `mysql_client_binary`.
  explicit ProcessDbHost(const distro::DistroAdapter& adapter);
  // Another client program (tests).
  explicit ProcessDbHost(std::string client_path) : client_path_(std::move(client_path)) {}

  const std::string& client_path() const { return client_path_; }

  // Runs `client_path --batch --skip-column-names` with the session's
  // bounds, the statement and a newline on standard input. StatementRefused (no process) for a statement
  // that `refuses_statement`; ClientNotStarted when the client cannot be
  // started or waited for; OutputUnreadable (the client killed) for more
  // than kMaxOutputBytes of output, or output that is not UTF-8; on a
  // non-zero exit DbError::from_client (1205 for a lock wait past its bound,
  // 1969 for a statement past its time); ClientKilled when a signal ended it
  // or its time limit did (SIGKILL). A client the server turned away with
  // 1040 (every connection taken) is started again for up to
  // kConnectionWait: the statement never ran.
  DbResult<std::string> execute(std::string_view statement) const override;

 private:
  DbResult<std::string> run_once(std::string_view statement) const;

  std::string client_path_;
};

// Whether a statement must never reach the client: longer than
// kMaxStatementBytes, holding ";" anywhere (also inside a quoted literal),
// holding a control character (U+0000 to U+001F, U+007F to U+009F), or not
// UTF-8 at all.
bool refuses_statement(std::string_view statement);

}  // namespace qorin::ops::db
