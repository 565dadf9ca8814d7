// A database session of the test process itself, spoken over MariaDB's
// client protocol on the private server's socket, for the statements a test
// runs to set up and to check: each run of the real client is a process,
// and starting processes is what the suite's time goes on. The real client
// stays wherever it is part of what a test proves (a user's login as the
// user sees it, a tenant's separate session that gets killed); the daemon
// always runs it.
//
// What it speaks: protocol 4.1 over a Unix socket, logins by the server's
// unix_socket authentication (root, as the agent logs in) or with a
// password (mysql_native_password, also when the server asks for it by an
// authentication switch), and COM_QUERY with several statements and several
// result sets per query (CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS).
// The connection's character set is latin1, as the real client's is with
// the host's configuration and the tests' C locale, so that bytes pass
// unchanged both ways as they do through the client.
//
// Every wait on the server is bounded (Login::bound): a server that stops
// answering fails the call and closes the session; it never hangs a test.
// A session belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "support/private_services.hpp"

namespace qorin::test {

// Whom a session logs in as, and how long any one call may wait.
struct Login {
  std::string user = "root";
  // Empty: no password, which for root is the unix_socket login.
  std::string password;
  std::string socket = kMariadbSocket;
  std::chrono::milliseconds bound = std::chrono::seconds(120);
};

// A login as `user` with `password`, the rest as above.
inline Login login_as(std::string user, std::string password) {
  Login login;
  login.user = std::move(user);
  login.password = std::move(password);
  return login;
}

// A failure: the server's error packet (its number, SQLSTATE and text), or
// the connection's own failure under the numbers the real client gives
// those (2002 no server at the socket, 2013 the connection lost or no
// answer within the bound).
struct SqlError {
  std::uint16_t code = 0;
  std::string state;
  std::string message;
};

// A field of a row: nothing for SQL NULL.
using SqlField = std::optional<std::string>;
using SqlRow = std::vector<SqlField>;
struct SqlResultSet {
  std::vector<SqlRow> rows;
};

// What one query gave: its result sets in order (statements that return
// none, such as an INSERT, add nothing), up to the error that ended it.
struct SqlReply {
  std::vector<SqlResultSet> result_sets;
  std::optional<SqlError> error;
};

class MariadbSession {
 public:
  // Connects to login.socket and logs in; the server's refusal (wrong
  // password, too many connections, 1226) is the error.
  static core::Result<MariadbSession, SqlError> open(const Login& login);

  MariadbSession(MariadbSession&& other) noexcept;
  MariadbSession& operator=(MariadbSession&& other) noexcept;
  MariadbSession(const MariadbSession&) = delete;
  MariadbSession& operator=(const MariadbSession&) = delete;
  // Says goodbye (COM_QUIT) and closes, so the server ends the session at
  // once rather than when it notices the socket closed.
  ~MariadbSession();

  // Runs `sql` (one statement, or several separated by `;`) and reads its
  // whole answer. After a lost connection every later call fails at once.
  SqlReply query(std::string_view sql);

  // Sends `sql` and leaves its answer unread: the session stays busy with
  // it (a SLEEP, say) until it ends. Only ended_by_server may follow.
  bool start(std::string_view sql);

  // Whether the server closes this session within `within` (a KILL of the
  // connection, or the server's stop); what it sent before is passed over.
  bool ended_by_server(std::chrono::milliseconds within);

  // The server's id of this session (CONNECTION_ID()).
  std::uint32_t connection_id() const { return connection_id_; }

 private:
  MariadbSession(int fd, std::chrono::milliseconds bound) : fd_(fd), bound_(bound) {}

  using Deadline = std::chrono::steady_clock::time_point;
  // Until buffer_ holds `want` bytes.
  core::Result<core::Unit, SqlError> fill(std::size_t want, Deadline deadline);
  core::Result<std::string, SqlError> read_packet(Deadline deadline);
  core::Result<core::Unit, SqlError> write_packet(std::string_view payload, Deadline deadline);
  core::Result<core::Unit, SqlError> send_query(std::string_view sql, Deadline deadline);
  core::Result<core::Unit, SqlError> log_in(const Login& login, Deadline deadline);
  SqlError lost(std::string why);
  void close_fd();

  int fd_ = -1;
  std::chrono::milliseconds bound_;
  std::uint8_t sequence_ = 0;
  std::uint32_t connection_id_ = 0;
  std::string buffer_;  // read from the socket, not yet taken as a packet
};

}  // namespace qorin::test
