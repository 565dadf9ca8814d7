// The Accounts service through the real binary, inside the sandbox: real
// useradd, usermod, chgrp, chmod, getent and id on the sandbox's copy of
// /etc, and the recording stand-ins of quotaon, quota and setquota. Results
// are checked the way a user of the host sees them: getent, id, stat of the
// home, passwd -S, the shadow file and pwck.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/v1/accounts.grpc.pb.h"
#include "e2e_services/daemon.hpp"
#include "e2e_services/host_probes.hpp"
#include "support/expect_agent_error.hpp"

namespace qorin::e2e {
namespace {

namespace fs = std::filesystem;
namespace v1 = agent::v1;
using Stub = v1::AccountsService::Stub;

const std::string kStandins = "/run/qorin-standins";
const std::string kCalls = kStandins + "/calls.log";
constexpr std::uint32_t kWwwData = 33;

// The password field of the user's shadow line, as the shadow file holds it.
std::string shadow_field(const std::string& name) {
  std::string line = trimmed(capture("getent shadow " + name).out);
  auto first = line.find(':');
  if (first == std::string::npos) return "<no entry>";
  return line.substr(first + 1, line.find(':', first + 1) - first - 1);
}

// The status letter of `passwd -S`: L locked, P usable, NP none.
std::string passwd_status(const std::string& name) {
  std::string out = capture("passwd -S " + name).out;
  auto a = out.find(' ');
  return a == std::string::npos ? "<none>" : out.substr(a + 1, out.find(' ', a + 1) - a - 1);
}

bool user_known(const std::string& name) {
  return capture("getent passwd " + name + " >/dev/null").status == 0;
}

class Accounts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
    fs::remove_all(kStandins);
    fs::create_directories(kStandins);
    ASSERT_TRUE(daemon_.listening);
    stub_ = v1::AccountsService::NewStub(daemon_.channel);
  }

  template <class Req, class Resp>
  Resp call(grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*), const Req& req) {
    grpc::ClientContext ctx;
    Resp reply;
    grpc::Status status = ((*stub_).*method)(&ctx, req, &reply);
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    EXPECT_NE(reply.result_case(), Resp::RESULT_NOT_SET);
    return reply;
  }

  v1::CreateAccountResponse create(const std::string& name, std::uint64_t quota = 0) {
    v1::CreateAccountRequest req;
    req.set_username(name);
    req.set_quota_bytes(quota);
    return call(&Stub::CreateAccount, req);
  }
  v1::SuspendAccountResponse suspend(const std::string& name) {
    v1::SuspendAccountRequest req;
    req.set_username(name);
    return call(&Stub::SuspendAccount, req);
  }
  v1::UnsuspendAccountResponse unsuspend(const std::string& name) {
    v1::UnsuspendAccountRequest req;
    req.set_username(name);
    return call(&Stub::UnsuspendAccount, req);
  }
  v1::SetAccountQuotaResponse set_quota(const std::string& name, std::uint64_t quota) {
    v1::SetAccountQuotaRequest req;
    req.set_username(name);
    req.set_quota_bytes(quota);
    return call(&Stub::SetAccountQuota, req);
  }
  v1::GetAccountUsageResponse usage(const std::string& name) {
    v1::GetAccountUsageRequest req;
    req.set_username(name);
    return call(&Stub::GetAccountUsage, req);
  }

  // The four methods that act on an existing account, each as its AgentError
  // (an empty one when the reply was a success).
  std::vector<v1::AgentError> existing_account_methods(const std::string& name) {
    return {suspend(name).error(), unsuspend(name).error(), set_quota(name, 1048576).error(),
            usage(name).error()};
  }

  Daemon daemon_;
  std::unique_ptr<Stub> stub_;
};

using qorin::test::expect_error;

TEST_F(Accounts, AnUpperCaseNameIsRefusedAndRunsNothing) {
  const std::string passwd = read_file("/etc/passwd");
  expect_error(create("Shop", 1048576), 1, "invalid account name");
  for (const auto& e : existing_account_methods("Shop")) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.message(), "invalid account name");
  }
  EXPECT_FALSE(exists(kCalls)) << read_file(kCalls);
  EXPECT_FALSE(user_known("Shop"));
  EXPECT_FALSE(user_known("shop"));
  EXPECT_FALSE(exists("/home/Shop"));
  EXPECT_EQ(read_file("/etc/passwd"), passwd);
}

TEST_F(Accounts, CreatedAccountAsTheHostSeesIt) {
  auto reply = create("webshop", 1048576);
  ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  EXPECT_EQ(reply.ok().home(), "/home/webshop");
  const std::string uid = trimmed(capture("id -u webshop").out);
  EXPECT_EQ(std::to_string(reply.ok().uid()), uid);
  const std::string gid = trimmed(capture("id -g webshop").out);

  EXPECT_EQ(trimmed(capture("getent passwd webshop").out),
            "webshop:x:" + uid + ":" + gid + "::/home/webshop:/usr/sbin/nologin");
  EXPECT_EQ(trimmed(capture("getent group webshop").out), "webshop:x:" + gid + ":");
  // useradd stores no password: locked from the start.
  EXPECT_EQ(shadow_field("webshop"), "!");

  struct stat st {};
  ASSERT_EQ(::lstat("/home/webshop", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(std::to_string(st.st_uid), uid);
  EXPECT_EQ(st.st_gid, kWwwData);

  // /home has no quotas here: creation asks, and sets none.
  EXPECT_EQ(read_file(kCalls), "quotaon\t-p\t/home\n");
  EXPECT_TRUE(daemon_.process->wait_for(
      "user quotas are not enforced on /home; the account was created without a quota "
      "account=webshop"))
      << daemon_.process->output();

  const std::string passwd = read_file("/etc/passwd");
  expect_error(create("webshop"), 2, "account 'webshop' already exists");
  EXPECT_EQ(read_file("/etc/passwd"), passwd);
}

TEST_F(Accounts, AnythingLeftAtTheHomePathRefusesCreation) {
  fs::create_directories("/etc/ssh");
  ::chmod("/etc/ssh", 0755);
  struct Leftover {
    std::string name;
    std::string make;  // shell commands that leave the entry at /home/NAME
  };
  const std::vector<Leftover> cases = {
      {"oldcustomer", "mkdir /home/oldcustomer && echo secret > /home/oldcustomer/data && "
                      "chown -R 4242:4242 /home/oldcustomer && chmod 0700 /home/oldcustomer"},
      {"rootowned", "mkdir -m 0755 /home/rootowned"},
      {"linkedetc", "ln -s /etc/ssh /home/linkedetc"},
      {"dangling", "ln -s /nonexistent/place /home/dangling"},
      {"plainfile", "echo x > /home/plainfile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sh(c.make), 0);
    struct stat before {};
    ASSERT_EQ(::lstat(("/home/" + c.name).c_str(), &before), 0);
    const std::string passwd = read_file("/etc/passwd");
    const std::string group = read_file("/etc/group");

    expect_error(create(c.name, 1048576), 2, "account '" + c.name + "' already exists");

    EXPECT_EQ(read_file("/etc/passwd"), passwd);
    EXPECT_EQ(read_file("/etc/group"), group);
    EXPECT_FALSE(user_known(c.name));
    struct stat after {};
    ASSERT_EQ(::lstat(("/home/" + c.name).c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
  }
  struct stat ssh {};
  ASSERT_EQ(::stat("/etc/ssh", &ssh), 0);
  EXPECT_EQ(ssh.st_mode & 07777, 0755u);
  EXPECT_EQ(ssh.st_gid, 0u);
  EXPECT_EQ(read_file(kCalls), "") << "no quota tool runs before the refusal";
}

TEST_F(Accounts, AnAccountThatDoesNotExist) {
  for (const auto& e : existing_account_methods("nosuchaccount")) {
    EXPECT_EQ(e.code(), 3);
    EXPECT_EQ(e.message(), "account 'nosuchaccount' was not found");
    EXPECT_EQ(e.detail(), "");
  }
  EXPECT_FALSE(exists(kCalls)) << read_file(kCalls);
}

TEST_F(Accounts, UsersThatAreNotHostingAccountsAreNotFoundAndUntouched) {
  // A system user homed under /home, and a file-transfer login that shares a
  // hosting account's uid but lives in its jail.
  ASSERT_EQ(sh("useradd --system --home-dir /home/sysdaemon --create-home "
               "--shell /usr/sbin/nologin sysdaemon"),
            0);
  // A user homed under /home whose ids lie above the hosting range.
  ASSERT_EQ(sh("useradd --uid 60001 --home-dir /home/highuid --create-home "
               "--shell /usr/sbin/nologin highuid"),
            0);
  ASSERT_TRUE(create("jailowner").has_ok());
  ASSERT_EQ(sh("useradd --non-unique --uid $(id -u jailowner) --gid $(id -g jailowner) "
               "--home-dir /var/lib/qorin-sftp/jailowner --no-create-home "
               "--shell /usr/sbin/nologin jailowner_ftp"),
            0);
  fs::remove(kCalls);
  const std::string passwd = read_file("/etc/passwd");
  const std::string shadow = read_file("/etc/shadow");

  for (const std::string name :
       {"root", "daemon", "nobody", "sysdaemon", "highuid", "jailowner_ftp"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(user_known(name));
    for (const auto& e : existing_account_methods(name)) {
      EXPECT_EQ(e.code(), 3);
      EXPECT_EQ(e.message(), "account '" + name + "' was not found");
    }
  }
  EXPECT_EQ(read_file("/etc/passwd"), passwd);
  EXPECT_EQ(read_file("/etc/shadow"), shadow);
  EXPECT_FALSE(exists(kCalls)) << "no quota tool may run: " << read_file(kCalls);
  EXPECT_TRUE(daemon_.process->wait_for(
      "refused a user that is not a hosting account account=root uid=0 home=/root"))
      << daemon_.process->output();
}

TEST_F(Accounts, SuspendLocksThePasswordAndUnsuspendGivesItBack) {
  ASSERT_TRUE(create("suspended").has_ok());
  ASSERT_EQ(sh("echo 'suspended:Correct-Horse-7' | chpasswd"), 0);
  const std::string hash = shadow_field("suspended");
  ASSERT_EQ(hash.rfind("$y$", 0), 0u) << hash;
  ASSERT_EQ(passwd_status("suspended"), "P");

  EXPECT_TRUE(suspend("suspended").has_ok());
  EXPECT_EQ(shadow_field("suspended"), "!" + hash);
  EXPECT_EQ(passwd_status("suspended"), "L");
  EXPECT_EQ(trimmed(capture("getent passwd suspended | cut -d: -f7").out), "/usr/sbin/nologin");

  EXPECT_TRUE(unsuspend("suspended").has_ok());
  EXPECT_EQ(shadow_field("suspended"), hash);
  EXPECT_EQ(passwd_status("suspended"), "P");
  EXPECT_EQ(trimmed(capture("getent passwd suspended | cut -d: -f7").out), "/usr/sbin/nologin");
}

TEST_F(Accounts, AnAccountWithoutPasswordStaysLockedThroughSuspension) {
  ASSERT_TRUE(create("nopassword").has_ok());
  ASSERT_EQ(shadow_field("nopassword"), "!");
  EXPECT_TRUE(suspend("nopassword").has_ok());
  EXPECT_EQ(shadow_field("nopassword"), "!");
  EXPECT_EQ(passwd_status("nopassword"), "L");
  EXPECT_TRUE(unsuspend("nopassword").has_ok());
  EXPECT_EQ(shadow_field("nopassword"), "!");
  EXPECT_EQ(passwd_status("nopassword"), "L");
}

TEST_F(Accounts, UsageOnAHostWithoutQuotas) {
  ASSERT_TRUE(create("measured").has_ok());
  write_file("/home/measured/data.bin", std::string(100000, 'x'));
  ASSERT_EQ(sh("mkdir /home/measured/sub && echo 12345 > /home/measured/sub/f && "
               "ln -s /etc/passwd /home/measured/link"),
            0);
  fs::remove(kCalls);

  // The lengths of the regular files (with useradd's skeleton files); the
  // directories' own sizes, and what a link points at, do not count.
  const std::uint64_t files = std::stoull(trimmed(
      capture("find /home/measured -type f -printf '%s\\n' | awk '{s+=$1} END {print s}'").out));
  ASSERT_GE(files, 100006u);
  auto reply = usage("measured");
  ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  EXPECT_EQ(reply.ok().used_bytes(), files);
  EXPECT_EQ(reply.ok().quota_bytes(), 0u);
  EXPECT_EQ(reply.ok().quota_state(), 3);
  EXPECT_EQ(reply.ok().quota_reason(), 1);
  // The quota tool is not asked when quotas are not on.
  EXPECT_EQ(read_file(kCalls), "quotaon\t-p\t/home\n");
}

// /home mounted from a device of its own, with the quota tools reporting user
// quotas on for it: creation and SetAccountQuota set the limit, and usage
// reads /home's line of the report, not another filesystem's.
class AccountsWithQuotas : public Accounts {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
    // A fresh filesystem over the sandbox's /home, named like a disk: it is
    // the last mount line for /home, the one in effect.
    ASSERT_EQ(::mount("/dev/sdb1", "/home", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    mounted_ = true;
    Accounts::SetUp();
    write_file(kStandins + "/quotaon.out",
               "group quota on /home (/dev/sdb1) is off\nuser quota on /home (/dev/sdb1) is on\n");
  }
  void TearDown() override {
    if (mounted_) ::umount2("/home", MNT_DETACH);
  }

  static std::string report(const std::string& name, const std::string& home_limit) {
    return "Disk quotas for user " + name +
           " (uid 1000): \n"
           "     Filesystem  blocks   quota   limit   grace   files   quota   limit   grace\n"
           "      /dev/sda1      16       0  999999               4       0       0        \n"
           "      /dev/sdb1     100    1024 " +
           home_limit + "               3       0       0        \n";
  }

  bool mounted_ = false;
};

TEST_F(AccountsWithQuotas, CreationAndSetQuotaSetTheLimitInBlocks) {
  auto reply = create("limited", 1025);
  ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  EXPECT_EQ(read_file(kCalls),
            "quotaon\t-p\t/home\n"
            "setquota\t-u\tlimited\t2\t2\t0\t0\t/home\n");

  fs::remove(kCalls);
  EXPECT_TRUE(set_quota("limited", 1073741824).has_ok());
  EXPECT_TRUE(set_quota("limited", 0).has_ok());
  EXPECT_EQ(read_file(kCalls),
            "setquota\t-u\tlimited\t1048576\t1048576\t0\t0\t/home\n"
            "setquota\t-u\tlimited\t0\t0\t0\t0\t/home\n");
}

TEST_F(AccountsWithQuotas, ARefusingQuotaToolFailsCreationWithItsStatusOnly) {
  write_file(kStandins + "/setquota.rc", "1\n");
  write_file(kStandins + "/setquota.err", "setquota: Cannot set quota for user 1001: secret\n");
  expect_error(create("refusedquota", 2048), 5, "/usr/sbin/setquota failed with status 1");
  // The tool's own words reach only the log.
  EXPECT_TRUE(daemon_.process->wait_for("stderr=setquota: Cannot set quota for user 1001: secret"))
      << daemon_.process->output();
  // Nothing is rolled back: the user stays, and a repeat takes up the
  // quota again, then finishes the account once the tool sets it.
  EXPECT_TRUE(user_known("refusedquota"));
  expect_error(create("refusedquota", 2048), 5, "/usr/sbin/setquota failed with status 1");
  write_file(kStandins + "/setquota.rc", "0\n");
  EXPECT_TRUE(create("refusedquota", 2048).has_ok());
  expect_error(create("refusedquota", 2048), 2, "account 'refusedquota' already exists");
}

TEST_F(AccountsWithQuotas, UsageReadsTheHomeFilesystemsLine) {
  ASSERT_TRUE(create("reported", 2097152).has_ok());
  struct Case {
    std::string quota_output;
    std::uint64_t limit_bytes;
    int state;
  };
  const std::vector<Case> cases = {
      {report("reported", "2048"), 2048u * 1024, 1},
      {report("reported", "2048*"), 2048u * 1024, 1},  // over the limit
      {report("reported", "0"), 0, 1},                  // no limit set: still a limit of 0
      // Only another filesystem's line: no hard limit for /home.
      {"Disk quotas for user reported (uid 1000): \n"
       "     Filesystem  blocks   quota   limit   grace   files   quota   limit   grace\n"
       "      /dev/sda1      16       0  999999               4       0       0        \n",
       0, 2},
      {"", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quota_output);
    write_file(kStandins + "/quota.out", c.quota_output);
    fs::remove(kCalls);
    auto reply = usage("reported");
    ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
    EXPECT_EQ(reply.ok().quota_bytes(), c.limit_bytes);
    EXPECT_EQ(reply.ok().quota_state(), c.state);
    EXPECT_EQ(reply.ok().quota_reason(), 0);
    EXPECT_EQ(read_file(kCalls), "quotaon\t-p\t/home\nquota\t-u\t-w\treported\n");
  }
}

TEST_F(Accounts, ManyCreationsAtOnceAllSucceed) {
  const std::string pwck_before = capture("pwck -r 2>&1").out;
  constexpr int kAccounts = 256;
  std::vector<std::string> names;
  for (int i = 0; i < kAccounts; ++i) names.push_back("crowd" + std::to_string(i));
  std::vector<v1::CreateAccountResponse> replies(kAccounts);
  std::vector<grpc::Status> statuses(kAccounts);
  {
    std::vector<std::thread> callers;
    for (int i = 0; i < kAccounts; ++i) {
      callers.emplace_back([&, i] {
        v1::CreateAccountRequest req;
        req.set_username(names[i]);
        req.set_quota_bytes(1048576);
        grpc::ClientContext ctx;
        statuses[i] = stub_->CreateAccount(&ctx, req, &replies[i]);
      });
    }
    for (auto& t : callers) t.join();
  }
  std::set<std::uint32_t> uids;
  std::string passwd_lines, shadow_lines;
  for (int i = 0; i < kAccounts; ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_TRUE(statuses[i].ok()) << statuses[i].error_message();
    ASSERT_TRUE(replies[i].has_ok()) << replies[i].DebugString();
    EXPECT_EQ(std::to_string(replies[i].ok().uid()), trimmed(capture("id -u " + names[i]).out));
    uids.insert(replies[i].ok().uid());
    struct stat st {};
    ASSERT_EQ(::lstat(("/home/" + names[i]).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, replies[i].ok().uid());
    EXPECT_EQ(st.st_gid, kWwwData);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    passwd_lines += capture("getent passwd " + names[i]).out;
    shadow_lines += capture("getent shadow " + names[i]).out;
  }
  EXPECT_EQ(uids.size(), static_cast<std::size_t>(kAccounts));

  // The host's own system users already draw complaints here (homes such as
  // /var/spool/lpd do not exist in the sandbox): the new accounts add none.
  EXPECT_EQ(capture("pwck -r 2>&1").out, pwck_before);
  // And the new entries alone, with the host's group files, are clean.
  TempDir dir;
  write_file(dir.file("passwd"), passwd_lines);
  write_file(dir.file("shadow"), shadow_lines);
  Ran alone = capture("pwck -r " + dir.file("passwd") + " " + dir.file("shadow") + " 2>&1");
  EXPECT_EQ(alone.status, 0) << alone.out;
  EXPECT_EQ(alone.out, "") << alone.out;
}

}  // namespace
}  // namespace qorin::e2e
