// The real database host with stand-in clients: small scripts in a private
// temporary directory that record how they were run and then print, exit or
// die as a case asks. Nothing here changes the host; the real client and
// server are tested in mariadb_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "distro/distro.hpp"
#include "ops/db/process_db_host.hpp"
#include "support/read_back.hpp"

namespace qorin::ops::db {
namespace {

namespace fs = std::filesystem;
using K = DbError::Kind;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qorin-db-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

using ::qorin::test::tools::slurp;

// A client that first records its arguments, environment and standard input
// beside itself, then runs `body`.
class StandInClient {
 public:
  // `read_input` false: standard input is left unread.
  explicit StandInClient(const std::string& body, bool read_input = true) {
    std::ofstream(dir_ / "client")
        << "#!/bin/sh\n"
        << "d=" << dir_ / "" << "\n"
        << "printf '%s\\n' \"$@\" > \"$d/args\"\n"
        << "env > \"$d/env\"\n"
        << (read_input ? "cat > \"$d/stdin\"\n" : "")
        << body << "\n";
    ::chmod((dir_ / "client").c_str(), 0755);
  }
  ProcessDbHost host() const { return ProcessDbHost(dir_ / "client"); }
  bool ran() const { return fs::exists(dir_ / "args"); }
  std::string file(const std::string& name) const { return slurp(dir_ / name); }

 private:
  TempDir dir_;
};

TEST(ProcessDbHost, ClientPathComesFromTheAdapter) {
  EXPECT_EQ(ProcessDbHost(distro::DebianAdapter()).client_path(), "/usr/bin/mysql");
}

TEST(ProcessDbHost, StatementGoesOnStandardInputAndNothingElseReachesTheClient) {
  StandInClient client("printf 'a\\tb\\\\tc\\n'");
  auto out = client.host().execute("SELECT 1");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(*out, "a\tb\\tc\n");
  EXPECT_EQ(client.file("args"),
            "--batch\n--skip-column-names\n--init-command=SET SESSION lock_wait_timeout=10, "
            "innodb_lock_wait_timeout=10, max_statement_time=60\n");
  EXPECT_EQ(client.file("stdin"), "SELECT 1\n");
  std::string env = client.file("env");
  // sh adds PWD (and may add SHLVL) itself; nothing comes from the agent.
  std::istringstream lines(env);
  std::string line;
  std::vector<std::string> names;
  while (std::getline(lines, line)) names.push_back(line.substr(0, line.find('=')));
  for (const auto& name : names) {
    EXPECT_TRUE(name == "PATH" || name == "LC_ALL" || name == "PWD" || name == "SHLVL") << name;
  }
  EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << env;
  EXPECT_NE(env.find("LC_ALL=C\n"), std::string::npos) << env;
}

TEST(ProcessDbHost, RefusedStatementsNeverStartTheClient) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"4097 bytes", "SELECT '" + std::string(4097 - 9, 'a') + "'"},
      {"two statements", "SELECT 1; SELECT 2"},
      {"a semicolon inside a literal", "SELECT 'a;b'"},
      {"a trailing newline", "SELECT 1\n"},
      {"a tab", "SELECT\t1"},
      {"a NUL", std::string("SELECT '\0'", 10)},
      {"DEL", "SELECT '\x7f'"},
      {"U+0085", "SELECT '\xC2\x85'"},
      {"U+009F", "SELECT '\xC2\x9F'"},
      {"not UTF-8", "SELECT '\xFF'"},
  };
  for (const auto& [name, statement] : cases) {
    StandInClient client("exit 0");
    auto out = client.host().execute(statement);
    ASSERT_FALSE(out) << name;
    EXPECT_EQ(out.error(), K::StatementRefused) << name;
    EXPECT_FALSE(client.ran()) << name;
  }
}

TEST(ProcessDbHost, StatementsAtTheLimitsRun) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"4096 bytes", "SELECT '" + std::string(4096 - 9, 'a') + "'"},
      {"U+00A0", "SELECT '\xC2\xA0'"},
      {"U+00A0 after U+007E", "SELECT '~\xC2\xA0'"},
  };
  for (const auto& [name, statement] : cases) {
    StandInClient client("exit 0");
    auto out = client.host().execute(statement);
    ASSERT_TRUE(out) << name;
    EXPECT_EQ(client.file("stdin"), statement + "\n") << name;
  }
}

TEST(ProcessDbHost, OutputUpToOneMebibyteIsKeptAndOneByteMoreKillsTheClient) {
  {
    StandInClient client("head -c 1048576 /dev/zero | tr '\\0' a");
    auto out = client.host().execute("SELECT 1");
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->size(), 1048576u);
  }
  {
    // The client would go on for ever; only the kill ends it.
    StandInClient client("head -c 1048577 /dev/zero | tr '\\0' a; exec sleep 600");
    auto out = client.host().execute("SELECT 1");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), K::OutputUnreadable);
  }
}

TEST(ProcessDbHost, OutputThatIsNotUtf8IsUnreadable) {
  for (const char* body : {"printf 'a\\377\\n'", "printf '\\303'; exit 1"}) {
    StandInClient client(body);
    auto out = client.host().execute("SELECT 1");
    ASSERT_FALSE(out) << body;
    EXPECT_EQ(out.error(), K::OutputUnreadable) << body;
  }
}

// Standard error decides only a failed run's number; its text (which holds
// the echoed statement) is never part of the answer.
TEST(ProcessDbHost, FailedRunsBecomeTheirErrors) {
  struct Case {
    const char* body;
    DbError expected;
  };
  const std::vector<Case> cases = {
      {"echo 'ERROR 1049 (42000) at line 1: Unknown database' >&2; exit 1", K::NotFound},
      {"printf 'warn\\n  ERROR 1698 (28000): Access denied\\n' >&2; exit 1", K::ConnectionRefused},
      {"printf 'ERROR x\\nERROR 1007 (HY000): exists\\n' >&2; exit 1", K::AlreadyExists},
      {"echo 'no number here' >&2; exit 1", DbError::client_failed(1)},
      {"printf '\\377ERROR 2002\\n' >&2; exit 1", DbError::client_failed(1)},
      {"printf 'x\\n\\377\\nERROR 2002 (HY000): gone\\n' >&2; exit 1", DbError::client_failed(2002)},
      {"echo 'ERROR 2002 (HY000): Received error packet before completion of TLS handshake. The authenticity "
       "of the following error cannot be verified: 1040 - Too many connections' >&2; exit 1",
       DbError::client_failed(1040)},
      {"echo 'ERROR 2002 (HY000): The following error cannot be verified: 1040 Too many' >&2; exit 1",
       DbError::client_failed(2002)},
      {"exit 42", DbError::client_failed(42)},
      {"kill -9 $$", DbError::client_killed(9)},
      {"kill -TERM $$", DbError::client_killed(15)},
  };
  for (const auto& c : cases) {
    StandInClient client(c.body);
    auto out = client.host().execute("SELECT 1");
    ASSERT_FALSE(out) << c.body;
    EXPECT_EQ(out.error(), c.expected) << c.body;
  }
  // Warnings on standard error of a successful run are dropped.
  StandInClient warned("echo 'ERROR 1007' >&2; echo out; exit 0");
  auto out = warned.host().execute("SELECT 1");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "out\n");
}

TEST(ProcessDbHost, ClientThatExitsWithoutReadingIsJudgedByItsExit) {
  // The statement may meet a closed pipe: the client's answer still counts.
  StandInClient client("exec 0<&-; echo 'ERROR 2002 (HY000): no socket' >&2; exit 1", false);
  auto out = client.host().execute("SELECT '" + std::string(4000, 'a') + "'");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), DbError::client_failed(2002));
}

// The server turns a client away with 1040 when tenants hold every ordinary
// connection and the one it keeps for the agent is in use: the statement
// never ran, so it is tried again; any other failure is the statement's own.
TEST(ProcessDbHost, ATurnedAwayClientIsStartedAgainAndOtherFailuresAreNot) {
  struct Case {
    const char* what;
    int turned_away;  // runs answered 1040 before the one that gets in
    const char* then;
    std::optional<DbError> expected;  // nothing: the run's output "in"
    int runs;
  };
  const Case cases[] = {
      {"in on the fourth run", 3, "echo in", std::nullopt, 4},
      {"never in", 1000, "echo in", DbError::client_failed(1040), -1},
      {"another failure once in", 1, "echo 'ERROR 1205 (HY000): Lock wait' >&2; exit 1",
       DbError::client_failed(1205), 2},
      {"a user's own limit", 0, "echo 'ERROR 1226 (42000): max_user_connections' >&2; exit 1",
       DbError::client_failed(1226), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StandInClient client("echo x >> \"$d/runs\"\n"
                         "if [ $(wc -l < \"$d/runs\") -le " + std::to_string(c.turned_away) +
                         " ]; then echo 'ERROR 2002 (HY000): Received error packet before completion of TLS "
                         "handshake. The authenticity of the following error cannot be verified: 1040 - "
                         "Too many connections' >&2; exit 1; fi\n" + c.then);
    auto out = client.host().execute("SELECT 1");
    if (c.expected) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), *c.expected);
    } else {
      ASSERT_TRUE(out) << out.error().to_string();
      EXPECT_EQ(*out, "in\n");
    }
    const std::string ran = client.file("runs");
    const auto runs = std::count(ran.begin(), ran.end(), '\n');
    if (c.runs > 0) {
      EXPECT_EQ(runs, c.runs);
    } else {
      EXPECT_GT(runs, 4);  // tried again through the whole wait, then given up
    }
  }
}

TEST(ProcessDbHost, MissingClientIsNotStarted) {
  TempDir dir;
  auto out = ProcessDbHost(dir / "no-such-client").execute("SELECT 1");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), K::ClientNotStarted);
}

}  // namespace
}  // namespace qorin::ops::db
