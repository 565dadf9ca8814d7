// The login operations with the real tools on the sandbox's private /etc:
// useradd makes the account and its logins as the login areas do, passwd -S
// reads their state, usermod locks them and a kill sent as the account ends the processes that
// setpriv starts under the account's uid.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "distro/distro.hpp"
#include "ops/logins/account_logins.hpp"
#include "ops/logins/process_logins_host.hpp"
#include "ops/logins/set_account_logins_locked.hpp"
#include "support/real_tools.hpp"

namespace qorin::ops::logins {
namespace {

using namespace qorin::test::tools;

const distro::DebianAdapter kDebian;
const ProcessLoginsHost kHost;

core::validation::AccountName name(std::string_view text) {
  return core::validation::AccountName::parse(text).value();
}

std::string uid_of(const std::string& user) {
  std::string s = out_of("id -u " + user);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string status_of(const std::string& user) {
  std::istringstream in(out_of("passwd -S " + user));
  std::string first, second;
  in >> first >> second;
  return second;
}

class LoginTools : public ::testing::Test {
 protected:
  // An account as creation makes it, with an SFTP and an FTPS login homed at
  // the jail roots with the account's uid.
  void make_account(const std::string& account) {
    sh("useradd --create-home --home-dir /home/" + account +
       " --shell /usr/sbin/nologin --user-group " + account);
    const std::string uid = uid_of(account);
    for (const auto& [login, base] : {std::pair{"_web", "/var/lib/qorin-sftp/"},
                                      std::pair{"_up", "/var/lib/qorin-ftps/"}}) {
      sh("useradd --non-unique --uid " + uid + " --gid " + uid + " --no-create-home --home-dir " +
         base + account + " --shell /usr/sbin/nologin " + account + login);
      sh("echo '" + account + login + ":Secret-1' | chpasswd");
    }
  }
  // `count` processes under the uid, one of them ignoring SIGTERM.
  void start_processes(const std::string& account, int count) {
    const std::string uid = uid_of(account);
    sh("setpriv --reuid " + uid + " --regid " + uid +
       " --clear-groups -- sh -c 'trap \"\" TERM; exec sleep 1000' >/dev/null 2>&1 &");
    for (int i = 1; i < count; ++i) {
      sh("setpriv --reuid " + uid + " --regid " + uid +
         " --clear-groups -- sleep 1000 >/dev/null 2>&1 &");
    }
    ASSERT_TRUE(settles_at(uid, count));
  }
};

TEST_F(LoginTools, LockingLocksEveryLoginAndKillsEveryProcessOfTheUid) {
  make_account("locker");
  start_processes("locker", 5);
  auto outcome = set_account_logins_locked(kHost, kDebian, name("locker"), true);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->processes_signalled, 5u);
  EXPECT_TRUE(settles_at(uid_of("locker"), 0));
  ASSERT_EQ(outcome->logins.logins.size(), 2u);
  for (const auto& login : outcome->logins.logins) {
    EXPECT_TRUE(login.locked) << login.user_name;
    EXPECT_EQ(status_of(login.user_name), "L") << login.user_name;
  }
  EXPECT_EQ(outcome->logins.logins[0].user_name, "locker_up");
  EXPECT_EQ(outcome->logins.logins[0].protocol, LoginProtocol::Ftps);

  // Unlocking kills nothing and gives the passwords back.
  start_processes("locker", 2);
  auto unlocked = set_account_logins_locked(kHost, kDebian, name("locker"), false);
  ASSERT_TRUE(unlocked) << unlocked.error().to_string();
  EXPECT_FALSE(unlocked->processes_signalled);
  EXPECT_EQ(processes_of(uid_of("locker")), 2);
  for (const auto& login : unlocked->logins.logins) {
    EXPECT_FALSE(login.locked);
    EXPECT_EQ(status_of(login.user_name), "P") << login.user_name;
  }
  // And locking with nothing running counts 0.
  auto relocked = set_account_logins_locked(kHost, kDebian, name("locker"), true);
  ASSERT_TRUE(relocked);
  EXPECT_EQ(relocked->processes_signalled, 2u);
  auto idle = set_account_logins_locked(kHost, kDebian, name("locker"), true);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->processes_signalled, 0u);
}

// Root, a system user homed under /home, a home with a trailing slash and a
// login: refused with nothing changed and nothing killed.
TEST_F(LoginTools, NonHostingNamesChangeAndKillNothing) {
  make_account("holder");
  sh("useradd --system --uid 999 --home-dir /home/syslogd --create-home syslogd");
  sh("useradd --home-dir /home/slashed/ --no-create-home slashed");
  start_processes("syslogd", 1);
  sh("sleep 1000 >/dev/null 2>&1 &");  // one of root's
  const int roots = processes_of("0");
  const std::string passwd = slurp("/etc/passwd");
  const std::string shadow = slurp("/etc/shadow");
  struct Case {
    const char* name;
    LoginsError want;
  };
  const Case cases[] = {
      {"root", LoginsError::Kind::RootAccount},
      {"daemon", LoginsError::Kind::AccountUnreadable},
      {"nobody", LoginsError::Kind::AccountUnreadable},  // uid 65534 is above the ceiling
      {"syslogd", LoginsError::Kind::AccountUnreadable},
      {"slashed", LoginsError::Kind::ForeignHome},
      {"holder_web", LoginsError::Kind::ForeignHome},
  };
  for (const auto& c : cases) {
    auto outcome = set_account_logins_locked(kHost, kDebian, name(c.name), true);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), c.want) << c.name;
  }
  EXPECT_EQ(slurp("/etc/passwd"), passwd);
  EXPECT_EQ(slurp("/etc/shadow"), shadow);
  EXPECT_EQ(processes_of(uid_of("syslogd")), 1);
  EXPECT_GE(processes_of("0"), roots);
}

}  // namespace
}  // namespace qorin::ops::logins
