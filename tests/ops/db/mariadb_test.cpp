// The database operations against a real MariaDB server started privately in
// the sandbox, through the real client as the agent runs it (PATH and LC_ALL
// only, root by the server's unix_socket authentication). Results are
// checked the way a tenant sees them: logging in with the database user's
// password.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "support/log_capture.hpp"
#include "core/log.hpp"
#include "core/process/spawn.hpp"
#include "core/text/decimal.hpp"
#include "distro/distro.hpp"
#include "ops/db/db.hpp"
#include "support/eventually.hpp"
#include "support/mariadb_batch.hpp"
#include "support/private_services.hpp"

namespace qorin::ops::db {
namespace {

using core::validation::AccountName;
using core::validation::DatabaseName;
using core::validation::DbUserName;
using core::validation::Password;
using K = DbError::Kind;
using Statements = std::vector<std::string>;
using test::root_sql;

// Shared by the whole suite, also from two threads at once in the tests that use std::async, so
// `execute` has to stand concurrent calls.
const ProcessDbHost kHost{distro::DebianAdapter()};

// The real host, with every statement it is given recorded.
class CountingHost : public DbHost {
 public:
  // The statement is recorded before it is forwarded, so one that the real host refuses or that
  // fails on the server counts too. The inner scope releases the lock first; otherwise a slow
  // client run would hold up every other thread.
  DbResult<std::string> execute(std::string_view statement) const override {
    {
      std::lock_guard lock(mutex_);
      statements_.emplace_back(statement);
    }
    return kHost.execute(statement);
  }
  // Gives a copy taken under the lock, which the caller can compare while other threads still add
  // statements.
  Statements statements() const {
    std::lock_guard lock(mutex_);
    return statements_;
  }

 private:
  mutable std::mutex mutex_;
  mutable Statements statements_;
};

using qorin::test::LogCapture;

// This helper and the ones below dereference the parse result unchecked, so they take valid names
// and passwords only.
AccountName account(const char* name) { return *AccountName::parse(name); }
DatabaseName database(const char* a, const char* suffix) {
  // The account and the suffix are joined by an underscore: "alice" and "shop" give alice_shop,
  // the name the tests then look for on the server.
  return *DatabaseName::for_account(account(a), suffix);
}
DbUserName user(const char* a, const char* suffix) {
  return *DbUserName::for_account(account(a), suffix);
}
Password password(const char* text) { return *Password::parse(text); }
CreateDatabaseRequest request(const char* a, const char* db, const char* u, const char* pw) {
  return {database(a, db), user(a, u), password(pw)};
}

// The real client with `args`, `input` on standard input: a tenant's login
// as the tenant sees it.
core::process::CommandOutcome client(const std::vector<std::string>& args,
                                   const std::string& input = "") {
  // Runs the client in the same child environment the agent uses. A client that cannot be started
  // fails the test here and yields exit status -1, so a caller that expects status 0 does not go
  // on with an output that looks real.
  core::process::ChildCommand command("/usr/bin/mysql");
  command.args(args).set_stdin(core::process::Stdio::piped());
  core::process::apply_child_environment(command);
  auto outcome = command.output(input);
  EXPECT_TRUE(outcome) << outcome.error().message();
  return outcome ? *outcome : core::process::CommandOutcome{"", "", -1};
}

// A tenant's login with its password; the outcome of `sql`.
core::process::CommandOutcome login(const std::string& name, const std::string& pw,
                                  const std::string& sql) {
  // `--no-defaults` has to come first, or the client does not take it as an instruction to skip
  // the option files. `--batch` with `--skip-column-names` leaves bare rows, which the tests
  // compare as exact text.
  return client({"--no-defaults", std::string("--socket=") + test::kMariadbSocket, "--user=" + name,
                 "--password=" + pw, "--batch", "--skip-column-names", "--execute=" + sql});
}

std::string visible_databases(const std::string& name, const std::string& pw) {
  // SHOW DATABASES lists what the user has some privilege on, so the result shows what its grants
  // really open. A failed login is reported with the client's message, and the test goes on.
  auto outcome = login(name, pw, "SHOW DATABASES");
  EXPECT_EQ(outcome.exit_status, 0) << name << ": " << outcome.stderr;
  return outcome.stdout;
}

class MariaDb : public ::testing::Test {
 protected:
  // One server serves the whole suite. A test that kills it or cannot restore it calls `start()`
  // again before it ends.
  static void SetUpTestSuite() { start(); }
  static void TearDownTestSuite() { server_.reset(); }

  // Clearing happens before each test rather than after, so what a failed test left behind does
  // not reach the next one. Without a server the assertion keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(server_) << "the private server did not start";
    clear_server();
  }

  // The old server is let go before the new one starts. If the start fails, `server_` stays empty
  // and the next `SetUp` reports it.
  static void start() {
    server_.reset();
    auto started = test::start_mariadb();
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    server_.emplace(std::move(*started));
  }

  // Every database and user the tests made goes; the server's own stay. One
  // client run: the server walks the lists itself.
  static void clear_server() {
    // The changed delimiter keeps the client from cutting the block at its inner semicolons. The
    // DROP statements are built as text and run with EXECUTE IMMEDIATE because the names come from
    // rows. Roles need DROP ROLE and have no host part, hence the IF on `is_role`.
    root_sql(
        "DELIMITER ;;\n"
        "BEGIN NOT ATOMIC\n"
        "  FOR d IN (SELECT CONCAT('DROP DATABASE `', schema_name, '`') AS s FROM information_schema.schemata "
        "WHERE schema_name NOT IN ('information_schema', 'performance_schema', 'mysql', 'sys')) DO\n"
        "    EXECUTE IMMEDIATE d.s;\n"
        "  END FOR;\n"
        "  FOR u IN (SELECT IF(is_role = 'Y', CONCAT('DROP ROLE ', QUOTE(User)), "
        "CONCAT('DROP USER ', QUOTE(User), '@', QUOTE(Host))) AS s FROM mysql.user "
        "WHERE NOT (Host = 'localhost' AND User IN ('root', 'mysql', 'mariadb.sys'))) DO\n"
        "    EXECUTE IMMEDIATE u.s;\n"
        "  END FOR;\n"
        "END;;\n"
        "DELIMITER ;\n");
  }

  // The client process this test started, once it runs (0 when none shows
  // up within a minute).
  static pid_t running_client() {
    // Looks through /proc for a child of this process whose name is mysql. It should be called
    // while a single client is running, since the first match is taken.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < give_up) {
      DIR* proc = ::opendir("/proc");
      while (dirent* entry = ::readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string pid, comm, state;
        pid_t ppid = 0;
        // A stat line starts with the pid, the name in parentheses, the state and the parent's
        // pid. Entries of /proc that are not processes have no such line, so the extraction fails
        // and they are skipped.
        if (stat >> pid >> comm >> state >> ppid && ppid == ::getpid() && comm == "(mysql)") {
          ::closedir(proc);
          return std::stoi(pid);
        }
      }
      ::closedir(proc);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no client process of this test showed up";
    return 0;
  }

  // Waits until the server runs a statement that starts with `prefix`;
  // gives its connection id (empty when none shows up within a minute).
  static std::string running_statement(const std::string& prefix) {
    // The search does not find itself, as its own text starts with "SELECT id" and not with
    // `prefix`. `prefix` goes into a quoted LIKE pattern as it is, so it must hold no quote, and a
    // % or _ in it acts as a wildcard.
    std::string id;
    if (test::eventually_costly(
            [&] {
              id = root_sql("SELECT id FROM information_schema.processlist WHERE info LIKE '" + prefix + "%'");
              return !id.empty();
            },
            std::chrono::minutes(1))) {
      // Several sessions may match; the first line's id is the one given.
      return id.substr(0, id.find('\n'));
    }
    ADD_FAILURE() << "the server never ran " << prefix;
    return "";
  }

  // Optional, so that it can be empty between servers and after a failed start.
  static std::optional<test::PrivateService> server_;
};

std::optional<test::PrivateService> MariaDb::server_;

// ---- statements ------------------------------------------------------------------------

TEST_F(MariaDb, CreationGrantsTheOneDatabaseAndARepeatStopsAtTheListing) {
  // An underscore in a grant's database name matches any single character. A grant on an unescaped
  // alice_shop would open alicexshop as well, and the listing below would show it.
  root_sql("CREATE DATABASE alicexshop");
  ASSERT_TRUE(create_database(kHost, request("alice", "shop", "app", "Pw-one-1")));

  // The repeat goes through the counting host to show that it ends at the listing: no CREATE, no
  // password change and no grant is sent for a name that exists.
  CountingHost counted;
  auto again = create_database(counted, request("alice", "shop", "app", "Pw-one-1"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), K::AlreadyExists);
  EXPECT_EQ(counted.statements(), Statements{"SHOW DATABASES"});

  // The stored pattern holds a real backslash; the batch output doubles it.
  EXPECT_EQ(root_sql("SELECT Db FROM mysql.db WHERE User = 'alice_app'"), "alice\\\\_shop\n");
  EXPECT_EQ(visible_databases("alice_app", "Pw-one-1"), "alice_shop\ninformation_schema\n");

  // A second database for the same user: the grant is added, the password
  // stays the first one.
  ASSERT_TRUE(create_database(kHost, request("alice", "blog", "app", "Pw-two-2")));
  EXPECT_EQ(visible_databases("alice_app", "Pw-one-1"),
            "alice_blog\nalice_shop\ninformation_schema\n");
  // The second request's password was not applied to the existing user, so a login with it fails.
  EXPECT_NE(login("alice_app", "Pw-two-2", "SELECT 1").exit_status, 0);
}

TEST_F(MariaDb, PasswordChangeAndDrop) {
  ASSERT_TRUE(create_database(kHost, request("alice", "shop", "app", "Pw-one-1")));
  ASSERT_TRUE(set_database_password(kHost, user("alice", "app"), password("Pw-new-3")));
  EXPECT_EQ(visible_databases("alice_app", "Pw-new-3"), "alice_shop\ninformation_schema\n");
  EXPECT_NE(login("alice_app", "Pw-one-1", "SELECT 1").exit_status, 0);

  // No such user was created. The change must report NotFound and not pass for a success.
  auto nobody = set_database_password(kHost, user("alice", "nobody"), password("Pw-new-3"));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error(), K::NotFound);

  ASSERT_TRUE(drop_database(kHost, database("alice", "shop"), user("alice", "app")));
  // The first statement prints nothing when no database is left, so the whole output is the count,
  // "0".
  EXPECT_EQ(root_sql("SHOW DATABASES LIKE 'alice%';\nSELECT COUNT(*) FROM mysql.user WHERE User = 'alice_app';\n"),
            "0\n");

  // Both operations look the name up first and stop when it is missing: one SHOW DATABASES for
  // each, and no DROP or size query after it.
  CountingHost counted;
  auto dropped = drop_database(counted, database("alice", "shop"), user("alice", "app"));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), K::NotFound);
  auto size = database_size(counted, database("alice", "shop"));
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error(), K::NotFound);
  EXPECT_EQ(counted.statements(), (Statements{"SHOW DATABASES", "SHOW DATABASES"}));
}

TEST_F(MariaDb, SizeIsDataPlusIndexesOfEveryTable) {
  ASSERT_TRUE(create_database(kHost, request("alice", "shop", "app", "Pw-one-1")));
  // A database without tables has nothing to add up; its size is 0 and not an error.
  auto empty = database_size(kHost, database("alice", "shop"));
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(empty->bytes, 0u);

  std::string sql;
  // Each engine keeps its figures in its own way, so one table of each is measured. The second key
  // on `v` gives the indexes a share, which a sum of the data alone would miss.
  for (const char* engine : {"InnoDB", "MyISAM", "Aria"}) {
    const std::string table = std::string("alice_shop.t_") + engine;
    sql += "CREATE TABLE " + table + " (id INT PRIMARY KEY, v VARCHAR(200), KEY (v)) ENGINE=" +
           engine + ";\nINSERT INTO " + table +
           " SELECT seq, REPEAT('x', 150) FROM seq_1_to_500;\n";
  }
  sql += "CREATE VIEW alice_shop.v AS SELECT id FROM alice_shop.t_InnoDB;\n";
  // The USE is needed because `seq_1_to_500` is written without a database, and the server
  // resolves it in the current one.
  root_sql("USE alice_shop;\n" + sql);

  // The server's own figures, table by table; the view has none.
  std::istringstream rows(root_sql(
      "SELECT table_name, data_length, index_length FROM information_schema.tables "
      "WHERE table_schema = 'alice_shop' ORDER BY table_name"));
  std::uint64_t expected = 0;
  std::vector<std::string> names;
  // Each row is three fields split at whitespace. The view has NULL for both lengths and is passed
  // over before the parsing, since NULL is not a number.
  for (std::string name, data, index; rows >> name >> data >> index;) {
    names.push_back(name);
    if (name == "v") {
      EXPECT_EQ(data + index, "NULLNULL");
      continue;
    }
    expected += *core::text::parse_u64(data) + *core::text::parse_u64(index);
  }
  // Shows that all four rows were read: a row that did not split into three fields would have
  // ended the loop early and left `expected` too small.
  EXPECT_EQ(names, (std::vector<std::string>{"t_Aria", "t_InnoDB", "t_MyISAM", "v"}));
  auto size = database_size(kHost, database("alice", "shop"));
  ASSERT_TRUE(size) << size.error().to_string();
  // 3 tables of 500 rows with 150 characters each are 225000 bytes of text alone. The bound rules
  // out that both sides agree merely because the server's figures are still zero.
  EXPECT_GT(size->bytes, 3u * 500u * 150u);
  EXPECT_EQ(size->bytes, expected);
}

TEST_F(MariaDb, ServerSchemasStayOutOfLookalikeAccounts) {
  // An account named "information" with the suffix "schema" forms the name information_schema,
  // which belongs to the server. The account gets a real database here too, so that the listing
  // has something to tell apart from it.
  ASSERT_TRUE(create_database(kHost, request("information", "x", "app", "Pw-one-1")));
  for (const char* name : {"information", "performance"}) {
    SCOPED_TRACE(name);
    CountingHost counted;
    // The name is refused without asking the server: both operations answer NotFound and the
    // recorded list stays empty.
    auto schema = database(name, "schema");
    auto dropped = drop_database(counted, schema, user(name, "app"));
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(), K::NotFound);
    auto size = database_size(counted, schema);
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error(), K::NotFound);
    EXPECT_TRUE(counted.statements().empty());
  }
  // information_schema begins with this account's prefix as well, yet the listing gives only the
  // database that was created.
  auto listed = list_databases(kHost, account("information"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<DatabaseSummary>{{database("information", "x")}});
  auto none = list_databases(kHost, account("performance"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Deleting the accounts must pass over the server's schemas too. The exact listing afterwards
  // shows that all four are there and that information_x is gone.
  ASSERT_TRUE(drop_account_databases(kHost, account("information")));
  ASSERT_TRUE(drop_account_databases(kHost, account("performance")));
  EXPECT_EQ(root_sql("SHOW DATABASES"), "information_schema\nmysql\nperformance_schema\nsys\n");
  EXPECT_EQ(root_sql("SELECT COUNT(*) FROM mysql.user WHERE User = 'information_app'"), "0\n");
}

// ---- the client's limits -----------------------------------------------------------------

TEST_F(MariaDb, StatementAndOutputLimits) {
  // "SELECT '" takes 8 bytes and the closing quote 1, so 4087 letters make a statement of exactly
  // 4096 bytes. One more letter below makes 4097 and is refused.
  const std::string a4087(4087, 'a');
  auto at_limit = kHost.execute("SELECT '" + a4087 + "'");  // 4096 bytes
  ASSERT_TRUE(at_limit) << at_limit.error().to_string();
  EXPECT_EQ(*at_limit, a4087 + "\n");
  // A no-break space is not ASCII but passes unchanged. The literal is split because the b would
  // otherwise be read as another digit of the hex escape.
  auto nbsp = kHost.execute("SELECT 'a\xC2\xA0" "b'");
  ASSERT_TRUE(nbsp);
  EXPECT_EQ(*nbsp, "a\xC2\xA0" "b\n");
  // Refused in turn: one byte over the limit, a semicolon even inside quotes, a line feed at the
  // end, and U+0085, a control character written in two bytes.
  for (const std::string& refused : {"SELECT '" + a4087 + "a'", std::string("SELECT 'a;b'"),
                                    std::string("SELECT 1\n"), std::string("SELECT '\xC2\x85'")}) {
    auto out = kHost.execute(refused);
    ASSERT_FALSE(out) << refused.size();
    EXPECT_EQ(out.error(), K::StatementRefused);
  }

  // 1048575 letters and the line feed make 1048576 bytes, the most that is still read.
  auto mebibyte = kHost.execute("SELECT REPEAT('a', 1048575)");  // and the line feed
  ASSERT_TRUE(mebibyte) << mebibyte.error().to_string();
  EXPECT_EQ(mebibyte->size(), 1048576u);
  // The first output is one byte over that limit with its line feed. The second is the byte 0xFF,
  // which occurs in no valid UTF-8 text.
  for (const char* unreadable : {"SELECT REPEAT('a', 1048576)", "SELECT UNHEX('FF')"}) {
    auto out = kHost.execute(unreadable);
    ASSERT_FALSE(out) << unreadable;
    EXPECT_EQ(out.error(), K::OutputUnreadable) << unreadable;
  }
}

// ---- failures ------------------------------------------------------------------------------

TEST_F(MariaDb, ServerNotListeningIsError2002) {
  // An empty directory hides the server's socket.
  ASSERT_EQ(::mount("qorin-empty", "/run/mysqld", "tmpfs", 0, nullptr), 0);
  auto out = kHost.execute("SELECT 1");
  ::umount2("/run/mysqld", MNT_DETACH);
  // The result is checked only after the unmount, so a failed assertion does not leave the socket
  // hidden from the tests that follow.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), DbError::client_failed(2002));
  EXPECT_EQ(out.error().to_string(), "the database client failed with error 2002");
}

TEST_F(MariaDb, RootThatNeedsAPasswordRefusesTheAgent) {
  // root as the installer made it, put back for the tests after this one
  // (with the password: the socket no longer lets root in) rather than by
  // a server start of its own.
  std::string installed = root_sql("SHOW CREATE USER root@localhost");
  ASSERT_TRUE(installed.starts_with("CREATE USER ") && installed.ends_with("\n")) << installed;
  // Turns the server's CREATE USER line into an ALTER USER statement: 6 characters of "CREATE" and
  // the final line feed are cut. "CREATE USER x\n" has 14 characters, so 7 are kept (" USER x")
  // and the result is "ALTER USER x;\n".
  installed = "ALTER" + installed.substr(6, installed.size() - 7) + ";\n";
  root_sql("ALTER USER root@localhost IDENTIFIED VIA mysql_native_password USING PASSWORD('x')");
  // Only stored here. The assertions on it wait until root is restored, because a failed one would
  // leave the method and lock the later tests out.
  auto out = kHost.execute("SELECT 1");
  const auto put_back = test::mysql_batch(installed, test::login_as("root", "x"));
  EXPECT_EQ(put_back.exit_status, 0) << installed << put_back.error;
  // If root could not be put back, a new server replaces the one nobody can administer.
  if (put_back.exit_status != 0) start();
  // The way back: 5 characters of "ALTER" and the two at the end (";\n") are cut, again the length
  // less 7. The comparison shows that root is exactly as it was.
  EXPECT_EQ(root_sql("SHOW CREATE USER root@localhost"), "CREATE" + installed.substr(5, installed.size() - 7) + "\n");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), K::ConnectionRefused);
}

TEST_F(MariaDb, ServerKilledMidStatementIsError2013) {
  // The statement blocks for as long as the server lives, so it runs on another thread while this
  // one kills the server.
  auto sleeping = std::async(std::launch::async, [] { return kHost.execute("SELECT SLEEP(600)"); });
  // The kill has to wait for the statement to be running. Before that the client might not be
  // connected yet, and the error would be a different one from 2013, the connection lost during a
  // query.
  running_statement("SELECT SLEEP(600)");
  ::kill(server_->pid(), SIGKILL);
  auto out = sleeping.get();
  // A new server is started before the assertions, so the next test has one even if this test
  // fails.
  start();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), DbError::client_failed(2013));
}

TEST_F(MariaDb, ClientKilledMidStatement) {
  auto sleeping = std::async(std::launch::async, [] { return kHost.execute("SELECT SLEEP(600)"); });
  // Once this returns, the client it used for looking is done, and the sleeping one is the only
  // mysql child left for `running_client` to find.
  const std::string id = running_statement("SELECT SLEEP(600)");
  const pid_t running = running_client();
  // A pid of 0 must not reach `kill`, which would then signal the test's whole process group.
  ASSERT_GT(running, 0);
  ::kill(running, SIGKILL);
  auto out = sleeping.get();
  // The death of the client does not by itself stop the sleep on the server, so the connection is
  // ended by its id.
  root_sql("KILL " + id);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), DbError::client_killed(9));
}

// What a tenant holds in the server bounds every statement of the agent's.
TEST_F(MariaDb, EveryStatementWaitsAndRunsForABoundedTime) {
  // Read through the agent's own host, so these are the values of its session: 10 seconds for a
  // table's metadata lock, 10 for an InnoDB row lock, and 60 for a statement as a whole.
  auto bounds = kHost.execute("SELECT @@lock_wait_timeout, @@innodb_lock_wait_timeout, @@max_statement_time");
  ASSERT_TRUE(bounds);
  EXPECT_EQ(*bounds, "10\t10\t60.000000\n");
}

// The account's own user holds its database from a session of its own; the
// account's deletion still drops everything (without ending those sessions
// the DROP would wait for them, a day by the server's defaults).
TEST_F(MariaDb, AccountDropEndsWhatTheAccountsUsersHold) {
  // Each case fills just one of `printed` and `running`, and an empty `printed` selects the wait
  // through the process list.
  struct Hold {
    const char* what;
    std::string sql;
    // What shows the hold is in place: a line the session prints, or the
    // start of a statement the server runs.
    std::string printed;
    std::string running;
  };
  // The first two sessions print "held" after the statement that takes the lock, so seeing it
  // means the lock is in place. The third prints nothing until its sleep is over and can be
  // observed only on the server.
  const Hold holds[] = {
      {"a table lock", "LOCK TABLES t WRITE;\nSELECT 'held';\n", "held", ""},
      {"an open transaction", "START TRANSACTION;\nUPDATE t SET n = 2;\nSELECT 'held';\n", "held", ""},
      {"a long computing statement", "SELECT SLEEP(600) FROM t;\n", "", "SELECT SLEEP(600) FROM t"},
  };
  for (const auto& hold : holds) {
    SCOPED_TRACE(hold.what);
    ASSERT_TRUE(create_database(kHost, request("alice", "shop", "app", "Pw-one-1")));
    // The row matters: on an empty table the UPDATE would lock no row and SLEEP, evaluated once
    // for each row, would end at once.
    root_sql("CREATE TABLE alice_shop.t (n INT) ENGINE=InnoDB; INSERT INTO alice_shop.t VALUES (1);");

    // The client is spawned rather than run to its end, and its input stays open, so the session
    // lives on after its statements. `--unbuffered` makes "held" arrive through the pipe at once
    // instead of when the client exits.
    core::process::ChildCommand command("/usr/bin/mysql");
    command
        .args({"--no-defaults", std::string("--socket=") + test::kMariadbSocket, "--user=alice_app",
               "--password=Pw-one-1", "--batch", "--skip-column-names", "--unbuffered", "alice_shop"})
        .set_stdin(core::process::Stdio::piped())
        .set_stdout(core::process::Stdio::piped())
        .set_stderr(core::process::Stdio::null());
    core::process::apply_child_environment(command);
    auto tenant = command.spawn();
    ASSERT_TRUE(tenant) << tenant.error().message();
    ASSERT_EQ(::write(tenant->stdin_pipe().get(), hold.sql.data(), hold.sql.size()),
              static_cast<ssize_t>(hold.sql.size()));
    if (!hold.printed.empty()) {
      std::string seen;
      char buffer[256];
      // A read may deliver only part of the word, so the pieces are collected and searched
      // together. Zero bytes mean that the session ended before it held anything.
      while (seen.find(hold.printed) == std::string::npos) {
        const ssize_t n = ::read(tenant->stdout_pipe().get(), buffer, sizeof buffer);
        ASSERT_GT(n, 0) << seen;
        seen.append(buffer, static_cast<std::size_t>(n));
      }
    } else {
      ASSERT_FALSE(running_statement(hold.running).empty());
    }

    auto dropped = drop_account_databases(kHost, account("alice"));
    ASSERT_TRUE(dropped) << static_cast<int>(dropped.error().kind()) << " " << dropped.error().number();
    // No database, no user and no session left (one client: the listing
    // prints nothing, then a line for each count).
    EXPECT_EQ(root_sql("SHOW DATABASES LIKE 'alice%';\n"
                       "SELECT COUNT(*) FROM mysql.user WHERE User LIKE 'alice%';\n"
                       "SELECT COUNT(*) FROM information_schema.processlist WHERE User = 'alice_app';\n"),
              "0\n0\n");
    // Closing the input lets a client that still waits for statements exit; without it the wait
    // below might not return.
    tenant->stdin_pipe().reset();
    (void)tenant->wait();
  }
}

TEST_F(MariaDb, ConcurrentCreatesOfOneNameGiveOneDatabase) {
  // Whether the two creations overlap is up to chance, so ten rounds with fresh names are run. The
  // users differ, so the database name is the only thing the two compete for.
  for (int round = 0; round < 10; ++round) {
    const std::string suffix = "race" + std::to_string(round);
    auto create = [&](const char* u) {
      return create_database(kHost, request("alice", suffix.c_str(), u, "Pw-one-1"));
    };
    auto first = std::async(std::launch::async, create, "one");
    auto second = std::async(std::launch::async, create, "two");
    auto a = first.get();
    auto b = second.get();
    // Exactly one of the two may succeed. The check rules out two successes as well as two
    // failures, and `lost` is then the one without a value.
    ASSERT_NE(a.has_value(), b.has_value()) << suffix;
    const auto& lost = a ? b : a;
    EXPECT_EQ(lost.error(), K::AlreadyExists) << suffix;
    // The escaped underscore matches only itself, so the listing holds the one database of this
    // round.
    EXPECT_EQ(root_sql("SHOW DATABASES LIKE 'alice\\_" + suffix + "'"), "alice_" + suffix + "\n");
  }
}

// A creation the server refuses after its CREATE DATABASE (a password
// policy) leaves no database behind, so the panel can repeat it; the
// client's echo of the refused statement, password and all, goes nowhere.
TEST_F(MariaDb, RefusedUserLeavesNoDatabaseAndNoPasswordInTheLog) {
  // The plugin checks the password when the user is made, which is after the database exists: a
  // failure halfway through the creation.
  root_sql("INSTALL SONAME 'simple_password_check'");
  LogCapture log;
  // This password has neither a digit nor an upper case letter, so the policy refuses it with
  // error 1819. The text is distinctive enough to be searched for in the log and in the error
  // message.
  auto refused = create_database(kHost, request("alice", "shop", "app", "zzqqxxleaks"));
  const std::string logged = log.text();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), DbError::client_failed(1819));
  EXPECT_EQ(refused.error().to_string().find("zzqqxxleaks"), std::string::npos);
  EXPECT_EQ(logged.find("zzqqxxleaks"), std::string::npos) << logged;
  EXPECT_EQ(root_sql("SHOW DATABASES LIKE 'alice%'"), "");

  // The same names again, with a password the policy accepts. This would end in AlreadyExists if
  // the refused creation had left its database.
  ASSERT_TRUE(create_database(kHost, request("alice", "shop", "app", "Str0ng-Pass")));
  EXPECT_EQ(visible_databases("alice_app", "Str0ng-Pass"), "alice_shop\ninformation_schema\n");
  // The server is shared, and later tests create users with passwords this policy would refuse.
  root_sql("UNINSTALL SONAME 'simple_password_check'");
}

// What a drop cut after its first statement left on the server under an
// earlier order (the database gone, its user and grant kept) never opens
// the name's next database: the old user loses its grant, and a user of
// the same name gets the new request's password.
TEST_F(MariaDb, GrantsLeftOnADroppedNameNeverOpenItsNextDatabase) {
  // `new_user` decides how the old login is shut out: with "new" the old user must lose its grant,
  // with "old" the user is taken over and its former password must stop working.
  const struct {
    const char* name;
    const char* new_user;
  } cases[] = {{"another user", "new"}, {"the same user", "old"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(create_database(kHost, request("alice", "shop", "old", "Old-pass-1")));
    // Dropped by plain SQL, which removes the database but leaves the user and its row in
    // mysql.db, ready to apply to the next database of that name.
    root_sql("DROP DATABASE alice_shop");
    ASSERT_TRUE(create_database(kHost, request("alice", "shop", c.new_user, "New-pass-2")));
    EXPECT_EQ(visible_databases(std::string("alice_") + c.new_user, "New-pass-2"),
              "alice_shop\ninformation_schema\n");
    // Tries to create a table rather than just log in, because the old user may still exist with
    // its password and simply have no right on the database.
    const auto old = login("alice_old", "Old-pass-1", "CREATE TABLE alice_shop.t (id INT)");
    EXPECT_NE(old.exit_status, 0);
    ASSERT_TRUE(drop_database(kHost, database("alice", "shop"), user("alice", c.new_user)));
    // When both names are the same user it may already be gone through `drop_database`, hence IF
    // EXISTS. The next case needs to start without it.
    root_sql("DROP USER IF EXISTS alice_old@localhost");
  }
}

// ---- grant repair --------------------------------------------------------------------------

std::vector<RefusedGrant> sorted(std::vector<RefusedGrant> refused) {
  // The order in which refused rows are reported is not part of what is tested. Host, database and
  // user together are the key of mysql.db, so no two rows compare equal and the sorted order is
  // fixed.
  std::sort(refused.begin(), refused.end(), [](const RefusedGrant& a, const RefusedGrant& b) {
    return std::tie(a.host, a.database, a.user) < std::tie(b.host, b.database, b.user);
  });
  return refused;
}

TEST_F(MariaDb, GrantRepairOnAServerWithEveryKindOfRow) {
  ASSERT_TRUE(create_database(kHost, request("alice", "blog", "blg", "Pw-one-1")));
  root_sql(
      "CREATE DATABASE alice_shop; CREATE DATABASE alicexshop; CREATE DATABASE alice_web;\n"
      "CREATE DATABASE alice_log;\n"
      // The legacy grant: ALL on the unescaped name.
      "CREATE USER alice_app@localhost IDENTIFIED BY 'App-pass-1';\n"
      "GRANT ALL PRIVILEGES ON `alice_shop`.* TO alice_app@localhost;\n"
      "CREATE ROLE alice_role; GRANT SELECT ON `alice_shop`.* TO alice_role;\n"
      "CREATE USER alice_rem@'%' IDENTIFIED BY 'x'; GRANT ALL ON `alice_shop`.* TO alice_rem@'%';\n"
      // The anonymous user's rows apply to every user's login: not on alice_shop.
      "CREATE USER ''@localhost; GRANT SELECT ON `bob_shop`.* TO ''@localhost;\n"
      "CREATE USER alice_adm@localhost;\n"
      "GRANT ALL ON `alice_web`.* TO alice_adm@localhost WITH GRANT OPTION;\n"
      "CREATE USER alice_ro@localhost; GRANT SELECT ON `alice_log`.* TO alice_ro@localhost;\n"
      "CREATE USER carol_b_app@localhost; GRANT ALL ON `carol\\_b_shop`.* TO carol_b_app@localhost;\n"
      "CREATE USER bob_app@localhost; GRANT ALL ON `alice_shop`.* TO bob_app@localhost;\n");
  // Shows the harm of the unescaped name before the repair: the underscore matches the x, so the
  // user also sees alicexshop.
  EXPECT_EQ(visible_databases("alice_app", "App-pass-1"),
            "alice_shop\nalicexshop\ninformation_schema\n");

  using R = GrantRepairRefusal;
  // Listed in the order `sorted` gives: the role's empty host first, then "%", then localhost by
  // database. The carol row escapes only the first of its two underscores, and alice_adm holds the
  // grant option on top of ALL.
  const std::vector<RefusedGrant> refused = {
      {"", "alice_shop", "alice_role", R::NotLocalhost},
      {"%", "alice_shop", "alice_rem", R::NotLocalhost},
      {"localhost", "alice_log", "alice_ro", R::NotExactlyAllPrivileges},
      {"localhost", "alice_shop", "bob_app", R::NotAPair},
      {"localhost", "alice_web", "alice_adm", R::NotExactlyAllPrivileges},
      {"localhost", "bob_shop", "", R::NotAPair},
      {"localhost", "carol\\_b_shop", "carol_b_app", R::ForeignEscaping},
  };
  // The one row that can be repaired. Its last field names the existing databases that the
  // unescaped pattern opened besides the intended one.
  const RepairedGrant legacy{"alice_shop", "alice_app", {"alicexshop"}};

  LogCapture log;
  CountingHost counted;
  // The dry run. Of the 9 rows, 1 is correct, 1 is planned and 7 are refused, so each row lands in
  // one group. Nothing may be changed, which the loop below checks by the first word of each
  // statement.
  auto planned = repair_grants(counted, true);
  ASSERT_TRUE(planned) << planned.error().to_string();
  EXPECT_EQ(planned->rows_examined, 9u);
  EXPECT_EQ(planned->already_correct, 1u);
  EXPECT_EQ(planned->planned, std::vector<RepairedGrant>{legacy});
  EXPECT_TRUE(planned->repaired.empty());
  EXPECT_EQ(sorted(planned->refused), refused);
  for (const auto& statement : counted.statements()) {
    EXPECT_TRUE(statement.rfind("SELECT ", 0) == 0 || statement.rfind("SHOW ", 0) == 0)
        << statement;
  }

  // The real run reports the same row under `repaired` instead of `planned`, and the refused ones
  // are the same as before.
  auto repaired = repair_grants(kHost, false);
  ASSERT_TRUE(repaired) << repaired.error().to_string();
  EXPECT_EQ(repaired->repaired, std::vector<RepairedGrant>{legacy});
  EXPECT_TRUE(repaired->planned.empty());
  EXPECT_EQ(sorted(repaired->refused), refused);

  // Running it again changes nothing. There are still 9 rows, so the repair replaced the old grant
  // instead of adding one beside it, and the correct ones went from 1 to 2.
  auto again = repair_grants(kHost, false);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->rows_examined, 9u);
  EXPECT_EQ(again->already_correct, 2u);
  EXPECT_TRUE(again->repaired.empty());
  EXPECT_EQ(sorted(again->refused), refused);
  const std::string logged = log.text();
  EXPECT_NE(logged.find("grant repair refused a row it cannot classify"), std::string::npos);

  // alicexshop is no longer visible. Creating a table in alice_shop then shows that the user kept
  // its rights there, with its password untouched.
  EXPECT_EQ(visible_databases("alice_app", "App-pass-1"), "alice_shop\ninformation_schema\n");
  auto opened = login("alice_app", "App-pass-1", "CREATE TABLE alice_shop.t (id INT)");
  EXPECT_EQ(opened.exit_status, 0) << opened.stderr;
}

}  // namespace
}  // namespace qorin::ops::db
