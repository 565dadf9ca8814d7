// SetAccountLoginsLocked through the real binary, inside the sandbox: logins
// made by the SFTP and FTPS areas, the real usermod and passwd, and
// processes started under the account's uid with setpriv. Results are read
// the way a user of the host sees them: passwd -S and /proc.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "agent/v1/accounts.grpc.pb.h"
#include "agent/v1/sftp.grpc.pb.h"
#include "distro/distro.hpp"
#include "e2e_services/account_calls.hpp"
#include "e2e_services/area_logins.hpp"
#include "e2e_services/daemon.hpp"
#include "e2e_services/host_probes.hpp"
#include "ops/logins/jail_sandbox.hpp"

namespace qorin::e2e {
namespace {

namespace fs = std::filesystem;
namespace v1 = agent::v1;

// The second word of passwd -S: L, P, NP.
std::string status_of(const std::string& user) {
  std::istringstream in(capture("passwd -S " + user).out);
  std::string first, second;
  in >> first >> second;
  return second;
}

class LoginLocking : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
    test::jails::add_login_groups();
    test::jails::install_mount_hook();
    ASSERT_TRUE(daemon_.listening);
    sftp_ = v1::SftpService::NewStub(daemon_.channel);
  }

  void create(const std::string& name) {
    auto accounts = v1::AccountsService::NewStub(daemon_.channel);
    create_account(*accounts, name);
  }
  // An SFTP login "NAME_web" and an FTPS login "NAME_up", made by their areas.
  static void logins(const std::string& account) { add_area_logins(account); }
  v1::SetAccountLoginsLockedResponse lock(const std::string& account, bool locked) {
    grpc::ClientContext ctx;
    v1::SetAccountLoginsLockedRequest req;
    req.set_account_username(account);
    req.set_locked(locked);
    v1::SetAccountLoginsLockedResponse reply;
    EXPECT_TRUE(sftp_->SetAccountLoginsLocked(&ctx, req, &reply).ok());
    EXPECT_NE(reply.result_case(), reply.RESULT_NOT_SET);
    return reply;
  }

  Daemon daemon_;
  std::unique_ptr<v1::SftpService::Stub> sftp_;
};

TEST_F(LoginLocking, LockingLocksTheLoginsAndEndsEveryProcessOfTheAccount) {
  create("lockme");
  logins("lockme");
  const std::uint32_t uid = uid_of("lockme");
  run_as(uid, "exec sleep 1000");
  run_as(uid, "exec sleep 1000");
  run_as(uid, "trap \"\" TERM; exec sleep 1000");
  ASSERT_TRUE(eventually([&] { return processes_of(uid) == 3; }));

  auto locked = lock("lockme", true);
  ASSERT_TRUE(locked.has_ok()) << locked.DebugString();
  ASSERT_TRUE(locked.ok().has_processes_signalled());
  EXPECT_EQ(locked.ok().processes_signalled(), 3u);
  EXPECT_TRUE(eventually([&] { return processes_of(uid) == 0; }));
  EXPECT_EQ(status_of("lockme_web"), "L");
  EXPECT_EQ(status_of("lockme_up"), "L");

  run_as(uid, "exec sleep 1000");
  ASSERT_TRUE(eventually([&] { return processes_of(uid) == 1; }));
  auto unlocked = lock("lockme", false);
  ASSERT_TRUE(unlocked.has_ok()) << unlocked.DebugString();
  EXPECT_FALSE(unlocked.ok().has_processes_signalled());
  EXPECT_EQ(processes_of(uid), 1);
  EXPECT_EQ(status_of("lockme_web"), "P");
  EXPECT_EQ(status_of("lockme_up"), "P");

  // Nothing left to kill: a lock still answers, with 0.
  ASSERT_TRUE(lock("lockme", true).has_ok());
  auto idle = lock("lockme", true);
  ASSERT_TRUE(idle.has_ok());
  EXPECT_TRUE(idle.ok().has_processes_signalled());
  EXPECT_EQ(idle.ok().processes_signalled(), 0u);
}

// Root, system users, a home with a trailing slash and a login: refused,
// the password files unchanged and nothing killed.
TEST_F(LoginLocking, NonHostingNamesAreRefusedAndNothingIsKilled) {
  create("owner");
  logins("owner");
  ASSERT_EQ(sh("useradd --system --uid 999 --home-dir /home/syslogd --create-home syslogd"), 0);
  ASSERT_EQ(sh("useradd --home-dir /home/slashed/ --create-home slashed"), 0);
  run_as(999, "exec sleep 1000");
  run_as(uid_of("slashed"), "exec sleep 1000");
  ASSERT_TRUE(eventually([&] { return processes_of(999) == 1 && processes_of(uid_of("slashed")) == 1; }));
  const std::string passwd = read_file("/etc/passwd");
  const std::string shadow = read_file("/etc/shadow");
  // Each refused as cron refuses it, whatever makes it no hosting account.
  for (const char* name :
       {"root", "daemon", "nobody", "syslogd", "slashed", "owner_web", "owner_up", "absent"}) {
    auto reply = lock(name, true);
    ASSERT_TRUE(reply.has_error()) << name;
    EXPECT_EQ(reply.error().code(), 5) << name << ": " << reply.error().message();
    EXPECT_EQ(reply.error().message().rfind("privileged work as the account failed: ", 0), 0u)
        << name << ": " << reply.error().message();
  }
  EXPECT_EQ(read_file("/etc/passwd"), passwd);
  EXPECT_EQ(read_file("/etc/shadow"), shadow);
  EXPECT_EQ(processes_of(999), 1);
  EXPECT_EQ(processes_of(uid_of("slashed")), 1);
  EXPECT_EQ(status_of("owner_web"), "P");
}

TEST_F(LoginLocking, AnInvalidNameIsRefusedBeforeAnyWork) {
  auto reply = lock("Owner", true);
  ASSERT_TRUE(reply.has_error());
  EXPECT_EQ(reply.error().code(), 1);
  EXPECT_EQ(reply.error().message(), "invalid account name");
}

}  // namespace
}  // namespace qorin::e2e
