// The fixtures of the FTPS and SFTP sandbox tests, which differ only in the
// protocol's host: the account "shop" is made once per suite, and each test
// starts with the mount hook in place and an empty calls log. Inside the
// sandbox only.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "ops/logins/jail_sandbox.hpp"
#include "support/eventually.hpp"

namespace qorin::test::jails {

template <class Host, class Base = ::testing::Test>
class JailFixture : public Base {
 protected:
  static void SetUpTestSuite() {
    add_login_groups();
    uid_ = add_account("shop");
  }
  void SetUp() override {
    install_mount_hook();
    reset_calls();
  }
  static inline uid_t uid_ = 0;
  Host host_;
};

// Each test leaves the account without logins or jail, so the next one
// starts from the bare account whatever the last one left.
template <class Host>
class JailSandbox : public JailFixture<Host> {
 protected:
  virtual bool remove_shop_logins() = 0;
  void TearDown() override {
    install_mount_hook();
    ASSERT_TRUE(remove_shop_logins());
  }
};

// After a crash, or a removal, nothing of the jail is left and the home
// keeps its mode.
inline void expect_jail_gone(const std::string& root, const std::string& unit) {
  EXPECT_EQ(passwd_entry("shop_web"), "");
  EXPECT_FALSE(mounted(root + "/home"));
  EXPECT_FALSE(lstat_of(root));
  EXPECT_FALSE(lstat_of(unit));
  EXPECT_EQ(lstat_of("/home/shop")->st_mode & 07777, 0750u);
}

// Runs `work` in a child; true when the child was killed by SIGKILL (the
// host it builds raises it after the fatal step).
inline bool killed_in_child(const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// A process running under the account's ids while it lives, as a site's
// worker would be during a login's deletion.
class AccountProcess {
 public:
  explicit AccountProcess(uid_t id) {
    const std::string ids = std::to_string(id);
    const std::string reuid = "--reuid=" + ids, regid = "--regid=" + ids;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/bin/setpriv", "setpriv", reuid.c_str(), regid.c_str(), "--clear-groups",
              "/bin/sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Returns once the process runs under the account's ids, however slowly
    // setpriv gets there.
    const std::string status = "/proc/" + std::to_string(pid_) + "/status";
    const std::string uid_line = "Uid:\t" + ids + "\t";
    const bool dropped = eventually(
        [&] {
          std::ifstream in(status);
          const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          return text.find(uid_line) != std::string::npos;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(10));
    EXPECT_TRUE(dropped) << "the process never took uid " << ids;
  }
  AccountProcess(const AccountProcess&) = delete;
  AccountProcess& operator=(const AccountProcess&) = delete;
  ~AccountProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

}  // namespace qorin::test::jails
