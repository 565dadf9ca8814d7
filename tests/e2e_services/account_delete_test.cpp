// DeleteAccount through the real binary, inside the sandbox: a private
// MariaDB server, a private php-fpm8.2 master that the systemctl stand-in
// reloads with SIGUSR2, the real crontab, useradd, userdel and pkill, and
// logins made by the SFTP and FTPS areas. Results are checked the way a user
// of the host sees them: /proc, the password files, the database server's
// own lists, the file system.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/v1/accounts.grpc.pb.h"
#include "agent/v1/db.grpc.pb.h"
#include "agent/v1/sftp.grpc.pb.h"
#include "core/process/host_data.hpp"
#include "distro/distro.hpp"
#include "e2e_services/daemon.hpp"
#include "ops/ftps/create_ftps_user.hpp"
#include "ops/ftps/process_ftps_host.hpp"
#include "ops/logins/jail_sandbox.hpp"
#include "ops/php/process_php_host.hpp"
#include "ops/php/write_pool.hpp"
#include "ops/sftp/create_sftp_user.hpp"
#include "ops/sftp/process_sftp_host.hpp"
#include "support/private_services.hpp"

namespace qorin::e2e {
namespace {

namespace fs = std::filesystem;
namespace v1 = agent::v1;
const std::string kStandins = "/run/qorin-standins";

struct Ran {
  int status = -1;
  std::string out;
};

Ran capture(const std::string& command) {
  Ran r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

void put_executable(const std::string& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms(0755));
}

// Processes whose real uid is `uid`, zombies included.
int processes_of(std::uint32_t uid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    std::istringstream status(read_file(e.path().string() + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) == 0) {
        std::istringstream fields(line.substr(4));
        std::uint32_t real = 0;
        fields >> real;
        n += real == uid;
        break;
      }
    }
  }
  return n;
}

template <class F>
bool eventually(F f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// "systemctl reload php8.2-fpm" as SIGUSR2 to the private master; the
// jails' mount units as bind mounts.
const char* kSystemctlHook = R"sh(#!/bin/bash
pidfile=/run/php/php8.2-fpm.pid
unit=/etc/systemd/system/$3
flags=/run/qorin-standins
case "$1 $2" in
  "reload php8.2-fpm")
    [[ -e $flags/fail-php ]] && { echo "php8.2-fpm reload refused" >&2; exit 1; }
    if [[ -f $pidfile ]] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
      kill -USR2 "$(cat "$pidfile")"; exit 0
    fi
    echo "php8.2-fpm.service is not active, cannot reload." >&2
    exit 1;;
  "enable --now")
    what=$(sed -n 's/^What=//p' "$unit"); where=$(sed -n 's/^Where=//p' "$unit")
    mountpoint -q "$where" && exit 0
    exec mount --bind "$what" "$where";;
  "disable --now")
    [[ -e $flags/fail-ftps && $3 == *ftps* ]] && { echo "unit busy" >&2; exit 1; }
    where=$(sed -n 's/^Where=//p' "$unit")
    mountpoint -q "$where" || exit 0
    exec umount "$where";;
esac
exit 0
)sh";

std::string sql(const std::string& statement) {
  Ran r = capture("mysql --batch --skip-column-names -e \"" + statement + "\" 2>&1");
  EXPECT_EQ(r.status, 0) << statement << ": " << r.out;
  return r.out;
}

class Deletion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
    auto db = test::start_mariadb();
    ASSERT_TRUE(db) << db.error();
    mariadb_ = new test::PrivateService(std::move(*db));
    auto fpm = test::start_php_fpm();
    ASSERT_TRUE(fpm) << fpm.error();
    fpm_ = new test::PrivateService(std::move(*fpm));
  }
  static void TearDownTestSuite() {
    delete fpm_;
    delete mariadb_;
  }
  void SetUp() override {
    test::jails::add_login_groups();
    fs::remove_all(kStandins);
    fs::create_directories(kStandins);
    put_executable(kStandins + "/systemctl.hook", kSystemctlHook);
    ASSERT_TRUE(daemon_.listening);
    accounts_ = v1::AccountsService::NewStub(daemon_.channel);
    db_ = v1::DbService::NewStub(daemon_.channel);
  }

  void create(const std::string& name) {
    grpc::ClientContext ctx;
    v1::CreateAccountRequest req;
    req.set_username(name);
    v1::CreateAccountResponse reply;
    ASSERT_TRUE(accounts_->CreateAccount(&ctx, req, &reply).ok());
    ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  }
  v1::DeleteAccountResponse remove(const std::string& name) {
    grpc::ClientContext ctx;
    v1::DeleteAccountRequest req;
    req.set_username(name);
    v1::DeleteAccountResponse reply;
    EXPECT_TRUE(accounts_->DeleteAccount(&ctx, req, &reply).ok());
    EXPECT_NE(reply.result_case(), reply.RESULT_NOT_SET);
    return reply;
  }
  void database(const std::string& account, const std::string& db, const std::string& user) {
    grpc::ClientContext ctx;
    v1::CreateDatabaseRequest r;
    r.set_account_username(account);
    r.set_database_name(db);
    r.set_db_username(user);
    r.set_password("Secret-1");
    v1::CreateDatabaseResponse reply;
    ASSERT_TRUE(db_->CreateDatabase(&ctx, r, &reply).ok());
    ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  }
  static void pool(const std::string& account) {
    const distro::DebianAdapter debian;
    ops::php::ProcessPhpHost host;
    auto written = ops::php::write_pool(
        debian, host,
        {core::validation::AccountName::parse(account).value(),
         core::validation::PhpVersion::parse("8.2").value(), {}, 5});
    ASSERT_TRUE(written) << written.error().message();
  }
  static void logins(const std::string& account) {
    const distro::DebianAdapter debian;
    const auto name = core::validation::AccountName::parse(account).value();
    const auto password = core::validation::Password::parse("Secret-1").value();
    ops::sftp::ProcessSftpHost sftp;
    auto s = ops::sftp::create_sftp_user(
        sftp, debian, {name, core::validation::SftpUserName::for_account(name, "web").value(), password});
    ASSERT_TRUE(s) << s.error().to_string();
    const ops::ftps::ProcessFtpsHost ftps;
    auto f = ops::ftps::create_ftps_user(
        ftps, debian, {name, core::validation::FtpsUserName::for_account(name, "up").value(), password});
    ASSERT_TRUE(f) << f.error().message();
  }
  // An account with something in every area: two databases, two logins, a
  // crontab and a pool.
  void furnish(const std::string& account) {
    database(account, "shop", "shop");
    database(account, "blog", "blog");
    logins(account);
    ASSERT_EQ(sh("printf '* * * * * true\\n' | crontab -u " + account + " -"), 0);
    pool(account);
  }
  v1::SetAccountLoginsLockedResponse lock_logins(const std::string& account) {
    grpc::ClientContext ctx;
    v1::SetAccountLoginsLockedRequest req;
    req.set_account_username(account);
    req.set_locked(true);
    v1::SetAccountLoginsLockedResponse reply;
    EXPECT_TRUE(v1::SftpService::NewStub(daemon_.channel)->SetAccountLoginsLocked(&ctx, req, &reply).ok());
    return reply;
  }
  static std::uint32_t uid_of(const std::string& name) {
    return static_cast<std::uint32_t>(std::stoul(trimmed(capture("id -u " + name).out)));
  }
  static void run_as(std::uint32_t uid, const std::string& script) {
    const std::string id = std::to_string(uid);
    ASSERT_EQ(sh("setpriv --reuid " + id + " --regid " + id + " --clear-groups -- sh -c '" +
                 script + "' >/dev/null 2>&1 &"),
              0);
  }

  static inline test::PrivateService* mariadb_ = nullptr;
  static inline test::PrivateService* fpm_ = nullptr;
  Daemon daemon_;
  std::unique_ptr<v1::AccountsService::Stub> accounts_;
  std::unique_ptr<v1::DbService::Stub> db_;
};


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
  ASSERT_TRUE(eventually([&] { return processes_of(uid) >= workers + 2; }));
  const std::uint64_t size = core::utils::directory_size("/home/doomed");
  ASSERT_GT(size, 5000u);

  auto reply = remove("doomed");
  ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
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

// While another operation holds the account, deletion and login locking
// answer Busy at once and run nothing; once it is over the lock is free.
TEST_F(Deletion, ABusyAccountIsRefusedAtOnce) {
  create("held");
  database("held", "db", "u");
  logins("held");
  sql("CREATE TABLE held_db.t (x INT)");
  // A tenant's open transaction: the deletion's DROP DATABASE waits for it,
  // holding the account's lock meanwhile.
  ASSERT_EQ(sh("mysql -e 'START TRANSACTION; SELECT * FROM held_db.t; SELECT SLEEP(120);' "
               ">/dev/null 2>&1 &"),
            0);
  ASSERT_TRUE(eventually([] {
    return trimmed(capture("mysql --batch --skip-column-names -e \"SELECT COUNT(*) FROM "
                           "information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP%'\"")
                       .out) == "1";
  }));
  std::optional<v1::DeleteAccountResponse> first;
  std::thread deleting([&] { first = remove("held"); });
  ASSERT_TRUE(eventually([] {
    return trimmed(capture("mysql --batch --skip-column-names -e \"SELECT COUNT(*) FROM "
                           "information_schema.PROCESSLIST WHERE STATE LIKE 'Waiting for%metadata lock'\"")
                       .out) == "1";
  }));
  const std::string shadow = read_file("/etc/shadow");
  auto second = remove("held");
  auto locking = lock_logins("held");
  // The tenant leaves: the deletion goes on.
  const std::string tenant = trimmed(sql(
      "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP%'"));
  sql("KILL " + tenant);
  deleting.join();

  ASSERT_TRUE(second.has_error()) << second.DebugString();
  EXPECT_EQ(second.error().code(), 9);
  EXPECT_EQ(second.error().message(), "another operation is already running for account 'held'");
  ASSERT_TRUE(locking.has_error()) << locking.DebugString();
  EXPECT_EQ(locking.error().code(), 9);
  EXPECT_EQ(locking.error().message(), "another operation is already running for the hosting account");
  ASSERT_TRUE(first && first->has_ok()) << (first ? first->DebugString() : "no reply");
  EXPECT_NE(shadow.find("held_web"), std::string::npos);
  EXPECT_EQ(read_file("/etc/shadow").find("held"), std::string::npos);

  // The lock outlives the account and is free: the same name again.
  create("held");
  auto relocked = lock_logins("held");
  ASSERT_TRUE(relocked.has_ok()) << relocked.DebugString();
  ASSERT_TRUE(remove("held").has_ok());
}

}  // namespace
}  // namespace qorin::e2e
