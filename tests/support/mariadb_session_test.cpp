// The tests' own database session against a private MariaDB server: what
// mysql_batch() gives must be what the real client gives when fed the same
// statements on standard input, byte for byte, for a table of inputs (the
// real client is the independent implementation here); then what the
// session itself does at the edges of the protocol: password logins, an
// authentication switch, packets longer than one chunk, the bound on every
// wait, and a session the server ends. Runs in the sandbox: it starts a
// server.
#include "support/mariadb_batch.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process/spawn.hpp"
#include "support/private_services.hpp"

namespace qorin::test {
namespace {

namespace process = core::process;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The real client as the tests ran it: batch mode, no column names, the
// statements on standard input; a login other than root's by its options.
BatchOutcome real_client(const std::string& input, const Login& login) {
  process::ChildCommand command("/usr/bin/mysql");
  if (login.user != "root") {
    command.args({"--no-defaults", "--socket=" + login.socket, "--user=" + login.user,
                  "--password=" + login.password});
  }
  command.args({"--batch", "--skip-column-names"}).set_stdin(process::Stdio::piped());
  process::apply_child_environment(command);
  process::OutputCapture raw;
  raw.raw_bytes = true;
  auto outcome = command.output(input, raw);
  EXPECT_TRUE(outcome) << outcome.error().message();
  if (!outcome) return {};
  return {outcome->stdout, outcome->stderr, outcome->exit_status};
}

// The client's error text without the statement it echoes above it
// between dashed lines.
std::string error_text(const std::string& stderr_text) {
  const std::string rule = "--------------\n";
  if (stderr_text.rfind(rule, 0) != 0) return stderr_text;
  const std::size_t end = stderr_text.find("\n" + rule + "\n", rule.size() - 1);
  return end == std::string::npos ? stderr_text : stderr_text.substr(end + rule.size() + 2);
}

class MariadbSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = start_mariadb();
    ASSERT_TRUE(started) << started.error();
    server_ = new PrivateService(std::move(*started));
    ASSERT_EQ(mysql_batch("CREATE USER shop@localhost IDENTIFIED BY 'Sh0p-pass';\n"
                          "CREATE DATABASE shop; GRANT ALL ON shop.* TO shop@localhost;\n")
                  .error,
              "");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  static inline PrivateService* server_ = nullptr;
};

const Login kShop = login_as("shop", "Sh0p-pass");

TEST_F(MariadbSessionTest, PrintsWhatTheRealClientPrints) {
  struct Row {
    const char* what;
    std::string input;
    Login login = {};
  };
  const Row rows[] = {
      {"NULL, the empty string and the word NULL", "SELECT NULL, '', 'NULL';\n"},
      {"tab, newline and backslash in a field",
       "SELECT 'a\tb', 'two\nlines', 'back\\\\slash', 'ends in \\\\', CONCAT('\\\\', CHAR(9), '\\\\n');\n"},
      {"NUL bytes and bytes that are no UTF-8", "SELECT CHAR(0), 'x\\0y', UNHEX('00FF0A5C09'), _binary 0xFE;\n"},
      {"UTF-8 in a literal and through a utf8mb4 column",
       "CREATE TABLE shop.u (s VARCHAR(20) CHARACTER SET utf8mb4);\n"
       "INSERT INTO shop.u VALUES ('\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80');\n"
       "SELECT '\xc3\xa9\xe2\x82\xac', s, HEX(s), LENGTH(s) FROM shop.u;\nDROP TABLE shop.u;\n"},
      {"numbers, dates and an empty column of a row", "SELECT 1.50, -3, 1e3, 0x41, DATE('2024-02-29'), '';\n"},
      {"several statements on one line and across lines, some printing nothing",
       "SELECT 1; SELECT 2, 3;\nDO 1;\nSET @x = 4;\nSELECT @x UNION ALL SELECT 5;\n"},
      {"empty result sets and empty statements",
       "SELECT 1 FROM DUAL WHERE 0;;\nSHOW DATABASES LIKE 'none%';\n;\nSELECT 'after';\n"},
      {"delimiters in quotes and comments",
       "SELECT 'a;b', \"c;d\", `x;y` FROM (SELECT 1 AS `x;y`) AS t; -- ends; here\n"
       "# a comment; with a quote '\nSELECT 'it''s', 'q\\'s;' /* ; ' */, \"say \"\";\"\"\";\n"
       "/* before; */ SELECT 'last'\n"},
      {"the last statement without a delimiter", "SELECT 5"},
      {"DELIMITER around a compound statement",
       "DELIMITER ;;\nBEGIN NOT ATOMIC\n  SELECT 'in;side';\n  SELECT 7;\nEND;;\ndelimiter ;\nSELECT 8;\n"},
      {"a procedure's several result sets",
       "DELIMITER //\nCREATE PROCEDURE shop.two() BEGIN SELECT 1; SELECT 'x', NULL; END//\nDELIMITER ;\n"
       "CALL shop.two(); SELECT 9;\nDROP PROCEDURE shop.two;\n"},
      {"a result after the statement that failed is not printed",
       "SELECT 1;\nSELECT * FROM nowhere.t;\nSELECT 2;\n"},
      {"a syntax error on a statement that starts after a comment and spans lines",
       "SELECT 1;\n\n-- a comment\n  SELEC\n  2;\nSELECT 3;\n"},
      {"an error raised after a compound statement printed a row",
       "DELIMITER ;;\nBEGIN NOT ATOMIC\n  SELECT 1;\n  SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'boom';\nEND;;\n"},
      {"the session killed by its own statement", "SELECT 1; KILL CONNECTION_ID(); SELECT 2;\n"},
      {"a user with its password", "SELECT CURRENT_USER(); SHOW DATABASES LIKE 'sh%';\n", kShop},
      {"a user with a wrong password", "SELECT 1;\n", login_as("shop", "not-it")},
      {"a user without a password", "SELECT 1;\n", login_as("shop", "")},
      {"a user refused a database of another's", "SELECT 1; SELECT * FROM mysql.user;\n", kShop},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const BatchOutcome real = real_client(row.input, row.login);
    const BatchOutcome ours = mysql_batch(row.input, row.login);
    EXPECT_EQ(ours.output, real.output);
    EXPECT_EQ(ours.exit_status, real.exit_status);
    // The error's own text exactly; the statement echoed above it is the
    // one sent, which the client strips of its comments first.
    EXPECT_EQ(error_text(ours.error), error_text(real.error));
    EXPECT_EQ(ours.error.empty(), real.error.empty());
  }
}

// A payload of 16 MiB - 1 bytes or more goes on in the next packet, and one
// of exactly a multiple of that ends with an empty packet: statements and
// rows on both sides of that length.
TEST_F(MariadbSessionTest, StatementsAndRowsLongerThanOnePacket) {
  ASSERT_EQ(root_sql("SET GLOBAL max_allowed_packet = 64 * 1024 * 1024;"), "");
  auto session = MariadbSession::open({});
  ASSERT_TRUE(session) << session.error().message;
  constexpr std::size_t kChunk = 0xFFFFFF;
  // The query's payload is its command byte, "SELECT LENGTH('", the
  // literal and "')".
  for (const std::size_t payload : {kChunk - 1, kChunk, kChunk + 1}) {
    SCOPED_TRACE("statement of " + std::to_string(payload));
    const std::size_t literal = payload - 18;
    const SqlReply sent = session->query("SELECT LENGTH('" + std::string(literal, 'q') + "')");
    ASSERT_FALSE(sent.error) << sent.error->message;
    ASSERT_EQ(sent.result_sets.size(), 1U);
    EXPECT_EQ(sent.result_sets[0].rows, (std::vector<SqlRow>{{std::to_string(literal)}}));
  }
  // A row's payload is each field after its length: 4 bytes for the long
  // field, 1 for the short one behind it.
  for (const std::size_t payload : {kChunk - 1, kChunk, kChunk + 1}) {
    SCOPED_TRACE("row of " + std::to_string(payload));
    const std::size_t field = payload - 4 - 5;
    const SqlReply got = session->query("SELECT REPEAT('r', " + std::to_string(field) + "), 'next'");
    ASSERT_FALSE(got.error) << got.error->message;
    ASSERT_EQ(got.result_sets.size(), 1U);
    EXPECT_EQ(got.result_sets[0].rows, (std::vector<SqlRow>{{std::string(field, 'r'), "next"}}));
  }
  EXPECT_FALSE(session->query("SET GLOBAL max_allowed_packet = DEFAULT").error);
}

// The server switches the login to mysql_native_password with a fresh
// challenge when the client says it answered in another plugin. A relay
// between the session and the server renames the session's plugin in its
// first answer, so the real server asks, and checks the answer to the
// switch.
TEST_F(MariadbSessionTest, AnswersTheServersAuthenticationSwitch) {
  const std::string relay_path = "/run/mysqld/relay.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  relay_path.copy(addr.sun_path, relay_path.size());
  ::unlink(relay_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  bool renamed = false;
  std::thread relay([&] {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::string(kMariadbSocket).copy(to.sun_path, sizeof to.sun_path - 1);
    if (client < 0 || server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    bool first_answer = true;
    while (::poll(ends, 2, 10'000) > 0) {
      char buffer[65536];
      const int from = (ends[0].revents & (POLLIN | POLLHUP)) != 0 ? 0 : 1;
      const ssize_t n = ::read(ends[from].fd, buffer, sizeof buffer);
      if (n <= 0) break;
      std::string bytes(buffer, static_cast<std::size_t>(n));
      const std::string native = std::string("mysql_native_password") + '\0';
      if (from == 0 && first_answer) {
        first_answer = false;
        const std::size_t at = bytes.rfind(native);
        if (at != std::string::npos) {
          // The same length, so the packet's header still holds.
          bytes.replace(at, native.size(), std::string("mysql_other__password") + '\0');
          renamed = true;
        }
      }
      if (::write(ends[1 - from].fd, bytes.data(), bytes.size()) != n) break;
    }
    ::close(client);
    ::close(server);
  });
  {
    Login through = kShop;
    through.socket = relay_path;
    through.bound = seconds(10);
    auto session = MariadbSession::open(through);
    ASSERT_TRUE(session) << session.error().code << " " << session.error().message;
    const SqlReply who = session->query("SELECT CURRENT_USER()");
    ASSERT_FALSE(who.error) << who.error->message;
    EXPECT_EQ(batch_line(who.result_sets.at(0).rows.at(0)), "shop@localhost\n");
  }
  relay.join();
  ::close(listener);
  ::unlink(relay_path.c_str());
  EXPECT_TRUE(renamed);
}

TEST_F(MariadbSessionTest, AStatementPastTheBoundFailsInsteadOfHanging) {
  Login impatient;
  impatient.bound = milliseconds(500);
  auto session = MariadbSession::open(impatient);
  ASSERT_TRUE(session) << session.error().message;
  const auto start = std::chrono::steady_clock::now();
  const SqlReply slept = session->query("SELECT SLEEP(30)");
  ASSERT_TRUE(slept.error);
  EXPECT_EQ(slept.error->code, 2013);
  EXPECT_EQ(slept.error->message, "Lost connection to server: no answer within 0.5 s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(20));
  // The session is gone; it says so at once.
  const SqlReply after = session->query("SELECT 1");
  ASSERT_TRUE(after.error);
  EXPECT_EQ(after.error->code, 2013);
}

// An open session is the server's under its id (CONNECTION_ID()), and is
// seen to end once the server ends it.
TEST_F(MariadbSessionTest, AnOpenSessionIsSeenToEndWhenTheServerEndsIt) {
  auto held = MariadbSession::open(kShop);
  ASSERT_TRUE(held) << held.error().message;
  const SqlReply own = held->query("SELECT CONNECTION_ID()");
  ASSERT_FALSE(own.error) << own.error->message;
  const std::string id = std::to_string(held->connection_id());
  EXPECT_EQ(batch_line(own.result_sets.at(0).rows.at(0)), id + "\n");
  EXPECT_EQ(root_sql("SELECT user FROM information_schema.processlist WHERE id = " + id), "shop\n");
  EXPECT_FALSE(held->ended_by_server(milliseconds(200)));
  root_sql("KILL " + id);
  EXPECT_TRUE(held->ended_by_server(seconds(30)));
}

TEST_F(MariadbSessionTest, NoServerAtTheSocketIsTheClientsError) {
  Login nowhere;
  nowhere.socket = "/run/mysqld/nothing.sock";
  const BatchOutcome ours = mysql_batch("SELECT 1;\n", nowhere);
  EXPECT_EQ(ours.exit_status, 1);
  EXPECT_EQ(ours.output, "");
  EXPECT_EQ(ours.error, "ERROR 2002 (HY000): Can't connect to local server through socket "
                        "'/run/mysqld/nothing.sock' (2)\n");
}

}  // namespace
}  // namespace qorin::test
