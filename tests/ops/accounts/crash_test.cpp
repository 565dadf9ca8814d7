// A creation cut short after any of its programs leaves either no trace of
// the account or the user with its home, never a user without a home or a
// home that others may read; a repeated creation then answers AlreadyExists.
//
// useradd is one program that writes the user, its group and its home: the
// daemon dying cannot split it (its child runs on). What a later step leaves
// undone is the home's final group and mode. Because the home is created
// 0750 for the user's own group, the state between useradd and chmod is
// never more open than the finished one.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "distro/distro.hpp"
#include "ops/accounts/account_operations.hpp"
#include "ops/accounts/process_system_host.hpp"

namespace qorin::ops::accounts {
namespace {

namespace fs = std::filesystem;

const distro::DebianAdapter kDebian;
const std::string kStandins = "/run/qorin-standins";

// The real host, which SIGKILLs the process once its Nth program has run.
class KillAfterProgram final : public SystemHost {
 public:
  KillAfterProgram(const SystemHost& inner, int n) : inner_(inner), n_(n) {}

  AccountResult<core::utils::CommandOutcome> run(const std::string& program,
                                                 const std::vector<std::string>& args) const override {
    auto r = inner_.run(program, args);
    counted();
    return r;
  }
  AccountResult<bool> user_exists(const core::validation::AccountName& account) const override {
    auto r = inner_.user_exists(account);  // runs the id tool
    counted();
    return r;
  }
  AccountResult<std::string> read_password_database(const std::string& path) const override {
    return inner_.read_password_database(path);
  }
  AccountResult<std::string> read_mounts() const override { return inner_.read_mounts(); }
  std::string read_login_defs() const override { return inner_.read_login_defs(); }
  AccountResult<std::optional<HomeMetadata>> home_metadata(const std::string& path) const override {
    return inner_.home_metadata(path);
  }
  std::uint64_t directory_size(const std::string& path) const override {
    return inner_.directory_size(path);
  }
  CullResult<std::uint32_t> count_account_processes(
      std::uint32_t uid, std::optional<std::uint64_t> started_by) const override {
    return inner_.count_account_processes(uid, started_by);
  }
  CullResult<std::uint64_t> kill_as_account(const core::privs::AccountIds& ids) const override {
    return inner_.kill_as_account(ids);
  }

 private:
  void counted() const {
    if (++seen_ == n_) ::raise(SIGKILL);
  }
  const SystemHost& inner_;
  int n_;
  mutable int seen_ = 0;
};

std::optional<std::pair<std::uint32_t, std::uint32_t>> ids_of(const std::string& user) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(("getent passwd " + user).c_str(), "r"), ::pclose);
  char line[1024] = {};
  if (!std::fgets(line, sizeof line, p.get())) return std::nullopt;
  unsigned uid = 0, gid = 0;
  char name[256];
  if (std::sscanf(line, "%255[^:]:%*[^:]:%u:%u:", name, &uid, &gid) != 3) return std::nullopt;
  return std::make_pair(uid, gid);
}

TEST(CreationCrash, KilledAfterAnyProgramLeavesNothingOrTheUserWithAClosedHome) {
  const auto account = [](int n) {
    return core::validation::AccountName::parse("crash_" + std::to_string(n)).value();
  };
  const std::uint32_t web_gid = ::getgrnam("www-data")->gr_gid;
  const auto host = std::make_shared<ProcessSystemHost>(kDebian);
  const AccountOperations ops(host, kDebian);
  // id, quotaon, useradd, chgrp, chmod, setquota, id
  constexpr int kPrograms = 7;
  for (int n = 1; n <= kPrograms; ++n) {
    SCOPED_TRACE("killed after program " + std::to_string(n));
    fs::remove_all(kStandins);
    fs::create_directories(kStandins);
    std::ofstream(kStandins + "/quotaon.out") << "user quota on /home (/dev/sdb1) is on\n";

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      KillAfterProgram dying(*host, n);
      (void)AccountOperations(std::shared_ptr<const SystemHost>(&dying, [](const SystemHost*) {}), kDebian)
          .create(account(n), 1048576);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ran to its end";

    const std::string user = account(n).str();
    const std::string home = "/home/" + user;
    const auto ids = ids_of(user);
    struct stat st {};
    const bool home_exists = ::lstat(home.c_str(), &st) == 0;
    if (n <= 2) {
      EXPECT_FALSE(ids.has_value());
      EXPECT_FALSE(home_exists);
      auto again = ops.create(account(n), 1048576);
      EXPECT_TRUE(again) << again.error().to_string();
      continue;
    }
    ASSERT_TRUE(ids.has_value()) << "no user after useradd ran";
    ASSERT_TRUE(home_exists) << "a user without its home";
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ids->first);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // The user's own group until chgrp ran, the web server's after.
    EXPECT_EQ(st.st_gid, n == 3 ? ids->second : web_gid);

    auto again = ops.create(account(n), 1048576);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), AccountError::already_exists(user));
  }
}

}  // namespace
}  // namespace qorin::ops::accounts
