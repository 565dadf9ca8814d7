// A creation or removal killed (SIGKILL) right after each durable step: the
// repeated request succeeds or answers UserExists, and the next removal
// takes everything down. A password change of a locked login killed after
// any of its programs leaves the login locked. Real tools and mounts, inside
// the sandbox.
#include <crypt.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "distro/distro.hpp"
#include "ops/logins/jail_fixture.hpp"
#include "ops/sftp/process_sftp_host.hpp"
#include "ops/sftp/sftp.hpp"

namespace qorin::ops::sftp {
namespace {

using namespace qorin::test::jails;
using K = SftpError::Kind;

const distro::DebianAdapter kDebian;
const std::string kRoot = "/var/lib/qorin-sftp/shop";
const std::string kUnit = "/etc/systemd/system/var-lib-qorin\\x2dsftp-shop-home.mount";

// The real host, which kills its own process right after the call that
// `fatal` picks (by a description such as "mkdir PATH" or "run useradd").
class KillingHost final : public SftpHost {
 public:
  explicit KillingHost(std::function<bool(const std::string&)> fatal) : fatal_(std::move(fatal)) {}

  SftpResult<core::process::CommandOutcome> run(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const std::optional<std::string>& input) override {
    auto r = real_.run(program, args, input);
    std::string what = "run " + program.substr(program.rfind('/') + 1);
    if (!args.empty()) what += " " + args[0];
    after(what);
    return r;
  }
  SftpResult<core::privs::AccountIds> account_ownership(
      const core::validation::AccountName& account) override {
    return real_.account_ownership(account);
  }
  SftpResult<void> create_directory(const std::string& path, std::uint32_t mode) override {
    auto r = real_.create_directory(path, mode);
    after("mkdir " + path);
    return r;
  }
  SftpResult<void> write_config(const std::string& path, const std::string& text,
                                const safe_write::Command& validate,
                                const safe_write::Command& reload) override {
    auto r = real_.write_config(path, text, validate, reload);
    after("write");
    return r;
  }
  SftpResult<std::vector<core::validation::SftpUserName>> account_logins(
      const std::string& passwd_path, const core::validation::AccountName& account,
      const std::string& jail_root) override {
    return real_.account_logins(passwd_path, account, jail_root);
  }
  bool path_exists(const std::string& path) override { return real_.path_exists(path); }
  SftpResult<void> remove_file(const std::string& path) override {
    auto r = real_.remove_file(path);
    after("rm " + path);
    return r;
  }
  SftpResult<void> remove_directory(const std::string& path) override {
    auto r = real_.remove_directory(path);
    after("rmdir " + path);
    return r;
  }

 private:
  void after(const std::string& what) {
    if (fatal_(what)) ::raise(SIGKILL);
  }
  ProcessSftpHost real_;
  std::function<bool(const std::string&)> fatal_;
};

core::validation::AccountName shop() { return core::validation::AccountName::parse("shop").value(); }
model::SftpUserRequest creation() {
  return {shop(), core::validation::SftpUserName::for_account(shop(), "web").value(),
          core::validation::Password::parse("Secret-1").value()};
}

// Runs `work` with a host that dies after `step`; true when it was killed
// there.
bool killed_at(const std::string& step, const std::function<void(SftpHost&)>& work) {
  return killed_in_child([&] {
    KillingHost host([&](const std::string& what) { return what.rfind(step, 0) == 0; });
    work(host);
  });
}

class SftpCrash : public JailFixture<ProcessSftpHost, ::testing::TestWithParam<const char*>> {
 protected:
  void expect_clean() { expect_jail_gone(kRoot, kUnit); }
};

TEST_P(SftpCrash, ACreationKilledAfterAStepIsRepeatedThenRemoved) {
  ASSERT_TRUE(killed_at(GetParam(), [](SftpHost& h) { (void)create_sftp_user(h, kDebian, creation()); }));
  auto again = create_sftp_user(host_, kDebian, creation());
  if (!again) {
    EXPECT_EQ(again.error(), SftpError(K::UserExists));
  }
  ASSERT_TRUE(remove_account_sftp(host_, kDebian, shop()));
  expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Steps, SftpCrash,
                         ::testing::Values("mkdir /var/lib/qorin-sftp/shop/home", "write",
                                           "run useradd"));

class SftpRemovalCrash : public SftpCrash {};

TEST_P(SftpRemovalCrash, ARemovalKilledAfterAStepCompletesNextTime) {
  auto created = create_sftp_user(host_, kDebian, creation());
  ASSERT_TRUE(created) << created.error().to_string();
  ASSERT_TRUE(killed_at(GetParam(), [](SftpHost& h) { (void)remove_account_sftp(h, kDebian, shop()); }));
  ASSERT_TRUE(remove_account_sftp(host_, kDebian, shop()));
  expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Steps, SftpRemovalCrash,
                         ::testing::Values("run systemctl disable",
                                           "rm /etc/systemd/system/var-lib-qorin\\x2dsftp-shop-home.mount"));

// The second field of `passwd -S LOGIN`: "L" for a locked password.
std::string password_status(const std::string& login) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(("passwd -S " + login).c_str(), "r"), ::pclose);
  char line[256] = {};
  if (!p || !std::fgets(line, sizeof line, p.get())) return "";
  char name[64] = {}, status[8] = {};
  if (std::sscanf(line, "%63s %7s", name, status) != 2) return "";
  return status;
}

TEST_F(SftpCrash, APasswordChangeOfALockedLoginKilledAfterAnyProgramLeavesItLocked) {
  auto created = create_sftp_user(host_, kDebian, creation());
  ASSERT_TRUE(created) << created.error().to_string();
  // The next tests start from the bare account, whatever fails here.
  const std::unique_ptr<SftpHost, std::function<void(SftpHost*)>> cleanup(
      &host_, [](SftpHost* h) { (void)remove_account_sftp(*h, kDebian, shop()); });
  ASSERT_EQ(::system("usermod --lock shop_web"), 0);
  const auto login = core::validation::SftpUserName::for_account(shop(), "web").value();
  const auto next = core::validation::Password::parse("Next-2").value();
  struct Cut {
    const char* program;
    int nth;  // which run of that program
  };
  // The programs of the change, in order: the stored password read, the
  // write, the read that confirms the lock.
  const Cut cuts[] = {{"run getent", 1}, {"run chpasswd", 1}, {"run getent", 2}};
  for (const auto& cut : cuts) {
    SCOPED_TRACE(std::string(cut.program) + " #" + std::to_string(cut.nth));
    ASSERT_TRUE(killed_in_child([&] {
      KillingHost host([&, seen = 0](const std::string& what) mutable {
        return what.rfind(cut.program, 0) == 0 && ++seen == cut.nth;
      });
      (void)set_sftp_password(host, kDebian, shop(), login, next);
    }));
    EXPECT_EQ(password_status("shop_web"), "L");
  }
  ASSERT_TRUE(set_sftp_password(host_, kDebian, shop(), login, next));
  EXPECT_EQ(password_status("shop_web"), "L");
  // Unlocked, the login holds the new password.
  ASSERT_EQ(::system("usermod --unlock shop_web"), 0);
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen("getent shadow shop_web", "r"), ::pclose);
  char line[512] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, p.get()));
  std::string hash(line);
  hash = hash.substr(hash.find(':') + 1);
  hash = hash.substr(0, hash.find(':'));
  crypt_data data{};
  EXPECT_EQ(std::string(::crypt_r("Next-2", hash.c_str(), &data)), hash);
}

}  // namespace
}  // namespace qorin::ops::sftp
