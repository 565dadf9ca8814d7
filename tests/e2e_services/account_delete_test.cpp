// DeleteAccount through the real binary, inside the sandbox: a private
// MariaDB server, a private php-fpm8.2 master that the systemctl stand-in
// reloads with SIGUSR2, the real crontab, useradd and userdel, and
// logins made by the SFTP and FTPS areas. Results are checked the way a user
// of the host sees them: /proc, the password files, the database server's
// own lists, the file system.
#include <fstream>

#include "e2e_services/deletion_fixture.hpp"

namespace qorin::e2e {
namespace {

// Everything the account had is gone, and nothing it ran is left.
TEST_F(Deletion, RemovesEverythingOfABusyAccountAndAnswersTheEarlierSize) {
  create("doomed");
  const std::uint32_t uid = uid_of("doomed");
  ASSERT_EQ(sh("ln -s /etc /home/doomed/etc-link && ln -s / /home/doomed/root-link && "
               "mkdir /home/doomed/public_html && head -c 5000 /dev/zero > /home/doomed/public_html/a && "
               "chown -hR doomed: /home/doomed/*"),
            0);
  const std::string etc_passwd_before = read_file("/etc/passwd");
  database("doomed", "shop", "shop");
  database("doomed", "blog", "blog");
  logins("doomed");
  ASSERT_EQ(sh("printf '* * * * * true\\n' | crontab -u doomed -"), 0);
  pool("doomed");
  // The pool's workers (pm = dynamic) start under the account's uid.
  ASSERT_TRUE(eventually([&] { return processes_of(uid) >= 1; }));
  const int workers = processes_of(uid);
  run_as(uid, "while :; do /bin/true; done");
  run_as(uid, "trap \"\" TERM; exec sleep 1000");
  // Connected SFTP and FTPS sessions: they run under the account's uid
  // inside the jails, and keep the mounted homes busy.
  run_as(uid, "cd /var/lib/qorin-sftp/doomed/home && exec sleep 1000");
  run_as(uid, "cd /var/lib/qorin-ftps/doomed/home && exec sleep 1000");
  ASSERT_TRUE(eventually([&] { return processes_of(uid) >= workers + 4; }));
  const std::uint64_t size = core::fs::directory_size("/home/doomed");
  ASSERT_GT(size, 5000u);
  // What restores kept for this uid (a set of dumps, a staging tree), and a
  // set of another uid under the same name, which is not this account's.
  const auto kept_set = [](const std::string& dir, std::uint32_t owner) {
    const fs::path set = "/var/lib/qorin-scratch/backup/" + dir;
    fs::create_directories(set / "rollback");
    std::ofstream(set / "rollback" / "doomed_shop.sql") << "-- Dump completed\n";
    std::ofstream(set / "ledger.json") << R"({"version":1,"account":"doomed","uid":)" << owner
                                       << R"(,"databases":[{"name":"doomed_shop","state":"loaded"}]})";
    return set;
  };
  const fs::path own_set = kept_set("0f8e4b2a-1c3d-4e5f-8a9b-0c1d2e3f4a5b.kept-1", uid);
  const fs::path other_set = kept_set("0f8e4b2a-1c3d-4e5f-8a9b-0c1d2e3f4a5b.kept-2", uid + 1000);
  const fs::path staged = "/home/.qorin-restore/doomed.0f8e4b2a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
  fs::create_directories(staged / "site");
  ASSERT_EQ(::chown(staged.c_str(), uid, uid), 0);

  auto reply = remove("doomed");
  ASSERT_TRUE(reply.has_ok()) << reply.DebugString() << daemon_.process->output();
  EXPECT_EQ(reply.ok().home_bytes(), size);

  EXPECT_EQ(processes_of(uid), 0);
  for (const std::string file : {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow"}) {
    const std::string text = read_file(file);
    EXPECT_EQ(text.find("doomed"), std::string::npos) << file << ":\n" << text;
  }
  EXPECT_EQ(sql("SHOW DATABASES LIKE 'doomed%'"), "");
  EXPECT_EQ(sql("SELECT User FROM mysql.user WHERE User LIKE 'doomed%'"), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status("/home/doomed")));
  EXPECT_FALSE(fs::exists(fs::symlink_status("/var/lib/qorin-sftp/doomed")));
  EXPECT_FALSE(fs::exists(fs::symlink_status("/var/lib/qorin-ftps/doomed")));
  EXPECT_FALSE(fs::exists("/etc/php/8.2/fpm/pool.d/doomed.conf"));
  EXPECT_FALSE(fs::exists(own_set));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(fs::exists(other_set / "rollback" / "doomed_shop.sql"));
  fs::remove_all(other_set);
  EXPECT_EQ(capture("crontab -u doomed -l 2>&1").status, 1);
  // /etc was only linked to.
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  EXPECT_TRUE(fs::exists("/etc/hostname") || fs::exists("/etc/os-release"));
  EXPECT_NE(etc_passwd_before.find("root:x:0:0"), std::string::npos);

  // Gone for good: a repeat is NotFound, and the name can be created again.
  auto again = remove("doomed");
  ASSERT_TRUE(again.has_error());
  EXPECT_EQ(again.error().code(), 3);
  EXPECT_EQ(again.error().message(), "account 'doomed' was not found");
}

// Root, system users, a home with a trailing slash and a login: NotFound,
// the password files unchanged and nothing killed.
TEST_F(Deletion, NonHostingNamesAreRefusedAndNothingIsKilled) {
  create("keeper");
  logins("keeper");
  ASSERT_EQ(sh("useradd --system --uid 999 --home-dir /home/syslogd --create-home syslogd"), 0);
  ASSERT_EQ(sh("useradd --home-dir /home/slashed/ --create-home slashed"), 0);
  run_as(999, "exec sleep 1000");
  run_as(uid_of("keeper"), "exec sleep 1000");
  ASSERT_TRUE(eventually([&] { return processes_of(999) == 1 && processes_of(uid_of("keeper")) == 1; }));
  const std::string passwd = read_file("/etc/passwd");
  const std::string shadow = read_file("/etc/shadow");
  for (const std::string name :
       {"root", "daemon", "nobody", "syslogd", "slashed", "keeper_web", "keeper_up"}) {
    auto reply = remove(name);
    ASSERT_TRUE(reply.has_error()) << name;
    EXPECT_EQ(reply.error().code(), 3) << name;
    EXPECT_EQ(reply.error().message(), "account '" + name + "' was not found");
  }
  EXPECT_EQ(read_file("/etc/passwd"), passwd);
  EXPECT_EQ(read_file("/etc/shadow"), shadow);
  EXPECT_TRUE(fs::exists("/home/syslogd"));
  EXPECT_TRUE(fs::exists("/home/slashed"));
  EXPECT_EQ(processes_of(999), 1);
  EXPECT_EQ(processes_of(uid_of("keeper")), 1);
}

// Each area's failure stops the deletion at its step with code 5 and the
// area's prefix; what comes after is untouched; a repeat once the cause is
// gone completes.
TEST_F(Deletion, EachFailingAreaStopsAtItsStepAndARepeatCompletes) {
  struct Case {
    std::string account;
    std::string break_it;  // shell commands
    std::string mend_it;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"faildb", "mv /usr/bin/mysql /usr/bin/mysql.away", "mv /usr/bin/mysql.away /usr/bin/mysql",
       "the account's databases could not be removed: "},
      {"failsftp",
       "mv /usr/sbin/userdel /usr/sbin/userdel.away && printf '#!/bin/sh\\nexit 1\\n' > "
       "/usr/sbin/userdel && chmod 0755 /usr/sbin/userdel",
       "mv /usr/sbin/userdel.away /usr/sbin/userdel", "the account's sftp logins could not be removed: "},
      {"brokenup", "touch " + kStandins + "/fail-ftps", "rm " + kStandins + "/fail-ftps",
       "the account's ftps logins could not be removed: "},
      {"failcron",
       "mv /usr/bin/crontab /usr/bin/crontab.away && printf '#!/bin/sh\\necho \"crontab: cannot open "
       "spool\" >&2\\nexit 1\\n' > /usr/bin/crontab && chmod 0755 /usr/bin/crontab",
       "mv /usr/bin/crontab.away /usr/bin/crontab", "/usr/bin/crontab failed with status 1"},
      {"failphp", "touch " + kStandins + "/fail-php", "rm " + kStandins + "/fail-php",
       "the account's php-fpm pools could not be removed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    create(c.account);
    furnish(c.account);
    ASSERT_EQ(sh(c.break_it), 0);
    auto failed = remove(c.account);
    ASSERT_EQ(sh(c.mend_it), 0);
    ASSERT_TRUE(failed.has_error()) << failed.DebugString();
    EXPECT_EQ(failed.error().code(), 5);
    EXPECT_EQ(failed.error().message().substr(0, c.prefix.size()), c.prefix) << failed.error().message();
    // The user and its home are still there.
    EXPECT_EQ(capture("getent passwd " + c.account).status, 0);
    EXPECT_TRUE(fs::exists("/home/" + c.account));
    auto repeated = remove(c.account);
    ASSERT_TRUE(repeated.has_ok()) << repeated.DebugString();
    EXPECT_NE(capture("getent passwd " + c.account).status, 0);
    EXPECT_EQ(read_file("/etc/passwd").find(c.account), std::string::npos);
    EXPECT_EQ(sql("SHOW DATABASES LIKE '" + c.account + "%'"), "");
    EXPECT_FALSE(fs::exists("/home/" + c.account));
  }
}

// A transaction the deletion cannot end (the operator's own, not one of the
// account's users) holds its DROP DATABASE: the deletion answers within the
// server's bounded lock wait instead of holding the account's lock for as
// long as the transaction lasts, and its repeat completes once it is over.
TEST_F(Deletion, ADropHeldByAnotherUsersTransactionAnswersWithinItsBoundAndItsRepeatCompletes) {
  create("held");
  database("held", "db", "u");
  logins("held");
  sql("CREATE TABLE held_db.t (x INT)");
  ASSERT_EQ(sh("mysql -e 'START TRANSACTION; SELECT * FROM held_db.t; SELECT SLEEP(120);' "
               ">/dev/null 2>&1 &"),
            0);
  ASSERT_TRUE(eventually([] {
    return trimmed(test::mysql_batch("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                                     "WHERE INFO LIKE 'SELECT SLEEP%'")
                       .output) == "1";
  }));
  const std::string shadow = read_file("/etc/shadow");
  auto held = remove("held");
  ASSERT_TRUE(held.has_error()) << held.DebugString();
  EXPECT_EQ(held.error().code(), 5);
  EXPECT_EQ(held.error().message(),
            "the account's databases could not be removed: the database client failed with error 1205");
  EXPECT_NE(shadow.find("held_web"), std::string::npos);

  const std::string holder = trimmed(sql(
      "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP%'"));
  sql("KILL " + holder);
  auto repeated = remove("held");
  ASSERT_TRUE(repeated.has_ok()) << repeated.DebugString();
  EXPECT_EQ(read_file("/etc/shadow").find("held"), std::string::npos);

  // The lock outlives the account and is free: the same name again.
  create("held");
  auto relocked = lock_logins("held");
  ASSERT_TRUE(relocked.has_ok()) << relocked.DebugString();
  ASSERT_TRUE(remove("held").has_ok());
}

}  // namespace
}  // namespace qorin::e2e
