// The account operations with the real account tools (useradd, usermod,
// getent, id, chgrp, chmod, chpasswd, passwd) on the sandbox's private /etc
// and empty /home; the quota tools are the sandbox's recording stand-ins.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <shadow.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "distro/distro.hpp"
#include "core/process/unique_fd.hpp"
#include "ops/accounts/account_operations.hpp"
#include "ops/accounts/process_system_host.hpp"
#include "real_host.hpp"
#include "support/eventually.hpp"
#include "support/real_tools.hpp"

namespace qorin::ops::accounts {
namespace {

namespace fs = std::filesystem;

// Programs run by the host get a cleared environment, so the stand-ins they
// start always answer from the default directory.
const std::string kStandins = "/run/qorin-standins";
const distro::DebianAdapter kDebian;

core::validation::AccountName name(std::string_view text) {
  return core::validation::AccountName::parse(text).value();
}

void put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

using ::qorin::test::tools::out_of;
using ::qorin::test::tools::sh;
using ::qorin::test::tools::slurp;

void reset_standins() {
  fs::remove_all(kStandins);
  fs::create_directories(kStandins);
}

// Makes /proc/mounts read `text` for this process (the one whose host reads
// it), so a test can show /home mounted with quota options on a kernel
// without quota support.
class MountTable {
 public:
  explicit MountTable(const std::string& text) {
    put(file_, text);
    active_ = ::mount(file_.c_str(), "/proc/self/mounts", nullptr, MS_BIND, nullptr) == 0;
  }
  ~MountTable() {
    if (active_) ::umount2("/proc/self/mounts", 0);
    ::unlink(file_.c_str());
  }
  bool active() const { return active_; }

 private:
  std::string file_ = "/run/qorin-test-mounts";
  bool active_ = false;
};

// The password field of the user's shadow entry.
std::string shadow_field(const std::string& user) {
  std::istringstream in(slurp("/etc/shadow"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(user + ":", 0) == 0) {
      auto rest = line.substr(user.size() + 1);
      return rest.substr(0, rest.find(':'));
    }
  }
  return "<no entry>";
}

// The second field of `passwd -S`: "L", "P" or "NP".
std::string password_status(const std::string& user) {
  std::istringstream in(out_of("passwd -S " + user));
  std::string who, status;
  in >> who >> status;
  return status;
}

std::string passwd_line(const std::string& user) {
  std::istringstream in(slurp("/etc/passwd"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(user + ":", 0) == 0) return line;
  }
  return "<no entry>";
}

std::uint32_t www_data_gid() {
  struct group* g = ::getgrnam("www-data");
  return g ? g->gr_gid : 0;
}

class AccountTools : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_standins();
    ASSERT_NE(www_data_gid(), 0u) << "the sandbox needs the www-data group";
  }
  std::string calls() const { return slurp(kStandins + "/calls.log"); }

  AccountOperations ops_{testing::make_real_host(kDebian), kDebian};
};

TEST_F(AccountTools, CreationMakesTheUserItsGroupAndA0750HomeOfTheWebServersGroup) {
  struct Case {
    const char* account;
    const char* quotaon;
    std::string mounts;  // empty: the sandbox's own table
    std::string calls;
  };
  const Case cases[] = {
      {"quota_on", "user quota on /home (/dev/sdb1) is on\n", "",
       "quotaon\t-p\t/home\nsetquota\t-u\tquota_on\t1024\t1024\t0\t0\t/home\n"},
      {"quota_none", "", "", "quotaon\t-p\t/home\n"},
      {"quota_mounted", "", "/dev/sdb1 /home ext4 rw,relatime,usrquota 0 0\n",
       "quotaon\t-p\t/home\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    reset_standins();
    put(kStandins + "/quotaon.out", c.quotaon);
    std::optional<MountTable> table;
    if (!c.mounts.empty()) {
      table.emplace(c.mounts);
      ASSERT_TRUE(table->active());
    }
    auto r = ops_.create(name(c.account), 1048576);
    table.reset();
    ASSERT_TRUE(r) << r.error().to_string();

    const std::string user = c.account;
    const std::string home = "/home/" + user;
    const auto uid = static_cast<std::uint32_t>(std::stoul(out_of("id -u " + user)));
    const auto gid = static_cast<std::uint32_t>(std::stoul(out_of("id -g " + user)));
    EXPECT_EQ(*r, (CreatedAccount{home, uid}));
    EXPECT_GE(uid, 1000u);
    EXPECT_EQ(passwd_line(user), user + ":x:" + std::to_string(uid) + ":" + std::to_string(gid) +
                                     "::" + home + ":/usr/sbin/nologin");
    EXPECT_EQ(shadow_field(user), "!");
    EXPECT_EQ(out_of("getent group " + user), user + ":x:" + std::to_string(gid) + ":\n");

    struct stat st {};
    ASSERT_EQ(::lstat(home.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, www_data_gid());
    EXPECT_EQ(calls(), c.calls);
  }
}

// Start-up waits for a tool root runs on the user databases (a dead
// agent's useradd goes on to its end), but not for what any account can
// make look like one: a process named like a tool, or a set-user-id chsh
// left waiting at its password prompt. Root's useradd, held at the
// databases' lock, is waited for, and so is whatever root runs under a
// tool's name (a host's wrapper around the tool).
TEST_F(AccountTools, OnlyRootsRealDatabaseToolsAreWaitedFor) {
  const auto host = testing::make_real_host(kDebian);
  const std::string dir = "/run/qorin-fake-tools";
  fs::create_directories(dir);
  ASSERT_NO_FATAL_FAILURE(
      sh("cp /bin/sleep " + dir + "/useradd && cp /bin/sleep " + dir + "/chsh && mkfifo " + dir + "/prompt"));
  // Nothing is ever written to the prompt's input, and it never ends.
  core::UniqueFd prompt(::open((dir + "/prompt").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(prompt);
  ASSERT_NO_FATAL_FAILURE(sh("id waittenant >/dev/null 2>&1 || useradd -m waittenant"));
  const std::string as_tenant = "setpriv --reuid=waittenant --regid=waittenant --clear-groups ";
  const struct {
    const char* name;
    std::string command;  // started in the background; its last process is watched
    const char* comm;
    bool waited;
  } cases[] = {
      {"a tenant's process named useradd", as_tenant + dir + "/useradd 600", "useradd", false},
      {"a tenant's chsh at its prompt", as_tenant + "/usr/bin/chsh <" + dir + "/prompt", "chsh", false},
      {"root's process named chsh that is not the tool", dir + "/chsh 600", "chsh", true},
      {"root's useradd held at the lock", "/usr/sbin/useradd waitroot", "useradd", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held by this process, the databases' lock keeps a real useradd waiting.
    ASSERT_EQ(::lckpwdf(), 0);
    const std::string pid = out_of("(" + c.command + " >/dev/null 2>&1 & echo $!)");
    ASSERT_FALSE(pid.empty());
    const std::string trimmed = pid.substr(0, pid.find('\n'));
    ASSERT_TRUE(qorin::test::eventually(
        [&] { return slurp("/proc/" + trimmed + "/comm") == std::string(c.comm) + "\n"; },
        std::chrono::seconds(10), std::chrono::milliseconds(20)))
        << slurp("/proc/" + trimmed + "/comm");
    EXPECT_EQ(host->wait_for_database_writers(std::chrono::milliseconds(0)), !c.waited);
    // Still there: what was judged was the process of the case.
    EXPECT_EQ(slurp("/proc/" + trimmed + "/comm"), std::string(c.comm) + "\n");
    ::ulckpwdf();
    ASSERT_EQ(::kill(std::stoi(trimmed), SIGKILL), 0);
  }
  sh("userdel waitroot 2>/dev/null; userdel -r waittenant 2>/dev/null; true");
  fs::remove_all(dir);
}

TEST_F(AccountTools, AnythingLeftAtTheHomePathRefusesTheCreation) {
  struct Case {
    const char* account;
    std::string make;  // shell commands that leave something at /home/NAME
  };
  const Case cases[] = {
      {"left_olduid", "mkdir -m 0700 /home/left_olduid && chown 4242:4242 /home/left_olduid"},
      {"left_root", "mkdir /home/left_root"},
      {"left_link", "ln -s /etc /home/left_link"},
      {"left_dangling", "ln -s /nonexistent/qorin /home/left_dangling"},
      {"left_file", "echo data > /home/left_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    reset_standins();
    sh(c.make);
    const std::string home = std::string("/home/") + c.account;
    const std::string passwd_before = slurp("/etc/passwd");
    const std::string etc_before = out_of("stat -c '%a %u %g' /etc");
    const std::string entry_before = out_of("stat -c '%F %a %u %g' " + home);

    auto r = ops_.create(name(c.account), 1048576);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AccountError::already_exists(c.account));
    EXPECT_EQ(slurp("/etc/passwd"), passwd_before);
    EXPECT_EQ(out_of("stat -c '%a %u %g' /etc"), etc_before);
    EXPECT_EQ(out_of("stat -c '%F %a %u %g' " + home), entry_before);
    EXPECT_EQ(calls(), "");
  }
}

TEST_F(AccountTools, UsersThatAreNotHostingAccountsAreNeverTouched) {
  reset_standins();
  ASSERT_TRUE(ops_.create(name("jailed"), 0));
  const std::string uid = out_of("id -u jailed");
  const std::string gid = out_of("id -g jailed");
  sh("useradd --system --home-dir /home/syslog --create-home --shell /usr/sbin/nologin syslog");
  sh("useradd --home-dir /home/slashy/ --create-home --shell /usr/sbin/nologin slashy");
  sh("useradd --non-unique --uid " + uid.substr(0, uid.size() - 1) + " --gid " +
     gid.substr(0, gid.size() - 1) +
     " --home-dir /var/lib/qorin-ftps/jailed --no-create-home --shell /usr/sbin/nologin jailed_ftp");
  sh("echo 'jailed_ftp:Secret123' | chpasswd");

  const char* users[] = {"root", "daemon", "nobody", "syslog", "slashy", "jailed_ftp"};
  for (const char* user : users) {
    SCOPED_TRACE(user);
    reset_standins();
    put(kStandins + "/quotaon.out", "user quota on /home (/dev/sdb1) is on\n");
    const std::string passwd_before = slurp("/etc/passwd");
    const std::string shadow_before = slurp("/etc/shadow");
    const auto account = name(user);

    auto suspended = ops_.suspend(account);
    auto unsuspended = ops_.unsuspend(account);
    auto measured = ops_.usage(account);
    auto limited = ops_.require_hosting_account(account);
    for (const auto* r : {&suspended, &unsuspended, &limited}) {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error(), AccountError::not_found(user));
    }
    ASSERT_FALSE(measured);
    EXPECT_EQ(measured.error(), AccountError::not_found(user));
    EXPECT_EQ(slurp("/etc/passwd"), passwd_before);
    EXPECT_EQ(slurp("/etc/shadow"), shadow_before);
    EXPECT_EQ(calls(), "");
  }
}

TEST_F(AccountTools, SuspensionLocksAndUnlocksOnlyTheStoredPassword) {
  struct Case {
    const char* account;
    std::string prepare;  // after creation
    bool hash;            // a chpasswd hash is stored
    std::string field_before, status_before;
    std::string status_suspended;
    std::string field_after, status_after;  // after unsuspending
  };
  const Case cases[] = {
      // useradd stores no password ("!"), which already reads as locked.
      {"fresh", "", false, "!", "L", "L", "!", "L"},
      {"hashed", "echo 'hashed:Secret123' | chpasswd", true, "", "P", "L", "", "P"},
      // An empty field (no password at all) is locked and stays locked.
      {"emptied", "passwd -d emptied >/dev/null", false, "", "NP", "L", "!", "L"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    ASSERT_TRUE(ops_.create(name(c.account), 0));
    if (!c.prepare.empty()) sh(c.prepare);
    sh(std::string("usermod --shell /bin/bash ") + c.account);
    const std::string before = shadow_field(c.account);
    if (c.hash) {
      ASSERT_EQ(before.rfind("$y$", 0), 0u) << before;
    } else {
      EXPECT_EQ(before, c.field_before);
    }
    EXPECT_EQ(password_status(c.account), c.status_before);

    ASSERT_TRUE(ops_.suspend(name(c.account)));
    const std::string suspended = shadow_field(c.account);
    EXPECT_EQ(suspended, c.hash ? "!" + before : std::string("!"));
    EXPECT_EQ(password_status(c.account), c.status_suspended);
    EXPECT_EQ(passwd_line(c.account).substr(passwd_line(c.account).rfind(':')), ":/usr/sbin/nologin");

    sh(std::string("usermod --shell /bin/bash ") + c.account);
    ASSERT_TRUE(ops_.unsuspend(name(c.account)));
    EXPECT_EQ(shadow_field(c.account), c.hash ? before : c.field_after);
    EXPECT_EQ(password_status(c.account), c.status_after);
    EXPECT_EQ(passwd_line(c.account).substr(passwd_line(c.account).rfind(':')), ":/usr/sbin/nologin");
  }
}

TEST_F(AccountTools, UsageMeasuresTheHomeAndReadsTheLimitOfHome) {
  reset_standins();
  ASSERT_TRUE(ops_.create(name("measured"), 0));
  put("/home/measured/a", std::string(1000, 'a'));
  fs::create_directories("/home/measured/sub/deeper");
  put("/home/measured/sub/deeper/b", std::string(70000, 'b'));
  fs::create_symlink("/etc/passwd", "/home/measured/link");
  std::uint64_t want = 0;
  for (auto it = fs::recursive_directory_iterator("/home/measured"); it != fs::end(it); ++it) {
    if (fs::is_regular_file(fs::symlink_status(it->path()))) want += fs::file_size(it->path());
  }
  ASSERT_GE(want, 71000u);

  reset_standins();
  auto plain = ops_.usage(name("measured"));
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(*plain, (AccountUsage{want, AccountQuota::not_enforceable(QuotaEnforceability::NotConfigured)}));
  EXPECT_EQ(calls(), "quotaon\t-p\t/home\n");

  reset_standins();
  put(kStandins + "/quotaon.out", "user quota on /home (/dev/sdb1) is on\n");
  put(kStandins + "/quota.out",
      "Disk quotas for user measured (uid 1001): \n"
      "     Filesystem  blocks   quota   limit   grace   files   quota   limit   grace\n"
      "      /dev/sda1      80     500     900           3       0       0\n"
      "      /dev/sdb1      72    4096    8192           7       0       0\n");
  MountTable table("/dev/sda1 / ext4 rw,usrquota 0 0\n/dev/sdb1 /home ext4 rw,usrquota 0 0\n");
  ASSERT_TRUE(table.active());
  auto limited = ops_.usage(name("measured"));
  ASSERT_TRUE(limited) << limited.error().to_string();
  EXPECT_EQ(*limited, (AccountUsage{want, AccountQuota::hard_limit({8192})}));
  EXPECT_EQ(calls(), "quotaon\t-p\t/home\nquota\t-u\t-w\tmeasured\n");
}

TEST_F(AccountTools, SetquotaRunsWhereverTheCallerAsks) {
  // The quota change of an existing account keeps the plain sequence: the
  // caller checks the account, then setquota runs whatever quotaon says.
  reset_standins();
  ASSERT_TRUE(ops_.create(name("limited"), 0));
  reset_standins();
  ASSERT_TRUE(ops_.require_hosting_account(name("limited")));
  ASSERT_TRUE(ops_.apply_quota(name("limited"), 1025));
  EXPECT_EQ(calls(), "setquota\t-u\tlimited\t2\t2\t0\t0\t/home\n");

  reset_standins();
  put(kStandins + "/setquota.rc", "1\n");
  put(kStandins + "/setquota.err", "setquota: Cannot find mountpoint for device /home\n");
  auto refused = ops_.apply_quota(name("limited"), 1025);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "/usr/sbin/setquota failed with status 1");
}

}  // namespace
}  // namespace qorin::ops::accounts
