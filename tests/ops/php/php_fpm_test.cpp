// The PHP operations with the real host inside the sandbox: real accounts
// made with useradd (home 0750, group www-data, as the accounts area makes
// them), Debian's own /etc/php/8.2/fpm, the real php-fpm8.2 -t, and the
// systemctl stand-in answering every reload with success.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/process/spawn.hpp"
#include "ops/php/fake_host.hpp"
#include "ops/php/php.hpp"
#include "ops/safe_write/step_hook.hpp"
#include "templates/php_fpm/pool.hpp"
#include "support/read_back.hpp"

namespace qorin::ops::php {
namespace {

namespace fs = std::filesystem;
using testing::account;
using testing::version;
using E = PhpOpError;

const distro::DebianAdapter kDebian;
const std::string kPoolDir = "/etc/php/8.2/fpm/pool.d";
const std::string kStandins = "/run/qorin-standins";
// Holds one line per call, with tabs between the words. Several tests take the absence of this
// file as proof that nothing was reloaded.
const std::string kCalls = kStandins + "/calls.log";

int shell(const std::string& command) { return std::system(command.c_str()); }

using ::qorin::test::tools::slurp;

struct Stat {
  unsigned mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
// Uses lstat, so a symbolic link is reported as itself and not as its target. The mask drops the
// file type but keeps setuid, setgid and sticky, so an unexpected special bit fails a mode
// comparison too.
Stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {static_cast<unsigned>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

// An account as the accounts area makes one: its own group, the no-login
// shell, home /home/NAME 0750 of the web server's group.
uid_t make_account(const std::string& name) {
  // SetUp asks for alice before each test, and useradd fails for a name that is taken, so an
  // existing account is used as it stands; its home mode and group are not set again.
  if (::getpwnam(name.c_str()) == nullptr) {
    EXPECT_EQ(shell("useradd -m -s /usr/sbin/nologin " + name + " && chgrp www-data /home/" + name +
                    " && chmod 0750 /home/" + name),
              0);
  }
  const passwd* pw = ::getpwnam(name.c_str());
  // A failed lookup gives 0, which is also root's uid, so the result alone does not prove that the
  // account exists.
  return pw ? pw->pw_uid : 0;
}

// With -t php-fpm checks its whole configuration and exits, so the status covers every pool in the
// tree and not just the one a test wrote.
core::process::CommandOutcome php_fpm_check() {
  auto ran = core::process::spawn_argv("/usr/sbin/php-fpm8.2", {"-t"});
  EXPECT_TRUE(ran);
  return ran ? *ran : core::process::CommandOutcome{};
}

PoolInput pool_of(const std::string& name, std::vector<PhpOverride> overrides = {},
                  std::uint32_t workers = 10) {
  return {account(name), version("8.2"), std::move(overrides), workers};
}

class PhpFpm : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/usr/sbin/php-fpm8.2")) << "php8.2-fpm is not installed";
    fs::remove_all(kStandins);
    fs::create_directories(kStandins);
    // The daemon's own runtime directory, as it makes it.
    fs::remove_all("/run/qorin");
    // The umask can take bits away from mkdir's mode; the chmod after it makes 0750 exact, which
    // the later checks for 0751 and for an untouched 0750 start from.
    ASSERT_EQ(::mkdir("/run/qorin", 0750), 0);
    ASSERT_EQ(::chmod("/run/qorin", 0750), 0);
    www_conf_ = slurp(kPoolDir + "/www.conf");
    alice_uid_ = make_account("alice");
  }
  void TearDown() override {
    for (const auto& e : fs::directory_iterator(kPoolDir)) {
      if (e.path().filename() != "www.conf") fs::remove(e.path());
    }
    EXPECT_EQ(slurp(kPoolDir + "/www.conf"), www_conf_) << "the stock pool never changes";
  }

  ProcessPhpHost host_;
  std::string www_conf_;
  uid_t alice_uid_ = 0;
};

TEST_F(PhpFpm, AWrittenPoolPassesTheRealValidatorAndItsSocketDirectoryIsSearchable) {
  ASSERT_TRUE(write_pool(kDebian, host_,
                         pool_of("alice", {{"memory_limit", "64M"},
                                           {"max_execution_time", "120"},
                                           {"date.timezone", "Europe/Berlin"}})));
  const auto checked = php_fpm_check();
  EXPECT_EQ(checked.exit_status, 0) << checked.stderr;
  const std::string pool = kPoolDir + "/alice.conf";
  // The max_execution_time of 120 given above has to show up here as 150s, 30 seconds more.
  EXPECT_NE(slurp(pool).find("request_terminate_timeout = 150s\n"), std::string::npos);
  EXPECT_EQ(stat_of(pool).mode, 0600u);
  // SetUp left 0750, and 0750 with the others-search bit 0001 is 0751: others can pass through to
  // the php directory but cannot list this one.
  EXPECT_EQ(stat_of("/run/qorin").mode, 0751u) << "only the others-search bit was added";
  EXPECT_EQ(stat_of("/run/qorin/php").mode, 0755u);
  // The whole log is compared, so a second reload or any other logged call would fail here as
  // well.
  EXPECT_EQ(slurp(kCalls), "systemctl\treload\tphp8.2-fpm\n");
}

TEST_F(PhpFpm, AHandBrokenPoolMakesTheRefusalCarryPhpFpmsOutputAndThePreviousBytesStay) {
  ASSERT_TRUE(write_pool(kDebian, host_, pool_of("alice", {{"memory_limit", "64M"}})));
  const std::string previous = slurp(kPoolDir + "/alice.conf");
  // Someone's hand-written pool without an address to listen on.
  std::ofstream(kPoolDir + "/broken.conf") << "[broken]\nuser = www-data\npm = static\n";
  // The new bytes for alice are valid in themselves; the write is refused because the validator
  // reads the neighbouring broken.conf too.
  auto refused = write_pool(kDebian, host_, pool_of("alice", {{"memory_limit", "128M"}}));
  ASSERT_FALSE(refused);
  const auto* validation = refused.error().get_if<E::Validation>();
  ASSERT_NE(validation, nullptr) << refused.error().message();
  EXPECT_NE(validation->output.find("ALERT: [pool broken] no listen address have been defined!"),
            std::string::npos)
      << validation->output;
  EXPECT_NE(validation->output.find("ERROR: FPM initialization failed"), std::string::npos);
  EXPECT_EQ(slurp(kPoolDir + "/alice.conf"), previous);
  // This single line comes from the first write of the test, which succeeded.
  EXPECT_EQ(slurp(kCalls), "systemctl\treload\tphp8.2-fpm\n")
      << "the refused write reloads nothing";
}

TEST_F(PhpFpm, AtStartUpAPoolOfADeletedUserIsRejectedAndNotReloaded) {
  make_account("bob");
  ASSERT_TRUE(write_pool(kDebian, host_, pool_of("bob")));
  // Without -r, userdel leaves the home directory, and bob.conf still names a user that php-fpm
  // can no longer resolve.
  ASSERT_EQ(shell("userdel bob"), 0);
  // Clears the traces of the successful write, so that the log and the socket directory checked
  // below can only come from the start-up reload.
  fs::remove(kCalls);
  fs::remove_all("/run/qorin/php");

  const auto outcomes = reload_pool_trees(kDebian, host_);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].version, "8.2");
  const auto* rejected = std::get_if<PoolTreeStatus::Rejected>(&outcomes[0].status);
  ASSERT_NE(rejected, nullptr);
  EXPECT_NE(rejected->stderr_text.find("bob"), std::string::npos) << rejected->stderr_text;
  EXPECT_FALSE(fs::exists(kCalls)) << slurp(kCalls);
  EXPECT_TRUE(fs::is_directory("/run/qorin/php")) << "the socket directory is made again";

  fs::remove(kPoolDir + "/bob.conf");
  // With bob.conf gone the tree is valid again, and the same call now reloads. It asks for
  // reload-or-restart, where a pool write asks for a plain reload.
  EXPECT_EQ(reload_pool_trees(kDebian, host_),
            (std::vector<PoolTreeOutcome>{{"8.2", PoolTreeStatus::Reloaded{}}}));
  EXPECT_EQ(slurp(kCalls), "systemctl\treload-or-restart\tphp8.2-fpm\n");
  ASSERT_EQ(shell("rm -rf /home/bob"), 0);
}

TEST_F(PhpFpm, TheAccountsDirectoriesAreMadeAsTheAccountAndOnlyTheNamedOnesArePrivate) {
  fs::remove_all("/home/alice/.qorin");
  const mode_t home_mode = stat_of("/home/alice").mode;
  ASSERT_TRUE(host_.create_directories_as_account(
      account("alice"), {"/home/alice/.qorin/sessions", "/home/alice/.qorin/tmp"}, 0700));
  const gid_t alice_gid = ::getpwnam("alice")->pw_gid;
  const Stat qorin = stat_of("/home/alice/.qorin");
  EXPECT_EQ(qorin.uid, alice_uid_);
  EXPECT_EQ(qorin.gid, alice_gid);
  // The parent .qorin is created on the way and is not in the list, so it gets 0755 and not the
  // 0700 asked for the two named directories.
  EXPECT_EQ(qorin.mode, 0755u);
  for (const char* dir : {"/home/alice/.qorin/sessions", "/home/alice/.qorin/tmp"}) {
    const Stat s = stat_of(dir);
    EXPECT_EQ(s.uid, alice_uid_) << dir;
    EXPECT_EQ(s.mode, 0700u) << dir;
  }
  EXPECT_EQ(stat_of("/home/alice").mode, home_mode);

  // The account's own link where .qorin belongs is never followed.
  fs::remove_all("/home/alice/.qorin");
  fs::create_directories("/home/alice/elsewhere");
  // The link's target belongs to alice, so plain file permissions would let her create sessions
  // there; the refusal has to come from the link itself.
  ASSERT_EQ(shell("chown alice: /home/alice/elsewhere"), 0);
  fs::create_directory_symlink("/home/alice/elsewhere", "/home/alice/.qorin");
  auto refused =
      host_.create_directories_as_account(account("alice"), {"/home/alice/.qorin/sessions"}, 0700);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to write the php-fpm pool: could not create the account's directories: work "
            "failed while running as the account");
  EXPECT_FALSE(fs::exists("/home/alice/elsewhere/sessions"));
  // Removes the link only; its target needs the separate call that follows.
  fs::remove("/home/alice/.qorin");
  fs::remove_all("/home/alice/elsewhere");

  auto outside = host_.create_directories_as_account(account("alice"), {"/tmp/x"}, 0700);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(),
            "failed to write the php-fpm pool: could not create the account's directories: /tmp/x "
            "is not inside /home/alice");
}

TEST_F(PhpFpm, TheStockPoolOfAnAccountNamedWwwIsNeverWrittenOrRemoved) {
  // Debian's stock pool has the name of this account's pool file.
  make_account("www");
  auto refused = write_pool(kDebian, host_, pool_of("www"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to write the php-fpm pool: /etc/php/8.2/fpm/pool.d/www.conf was not written by "
            "this agent; it is left alone");
  // Both removals report success although they leave the file alone: a pool file that is not the
  // agent's counts as nothing to remove.
  EXPECT_TRUE(remove_pool(kDebian, host_, account("www"), version("8.2")));
  EXPECT_TRUE(remove_account_pools(kDebian, host_, account("www")));
  EXPECT_EQ(slurp(kPoolDir + "/www.conf"), www_conf_);
  EXPECT_FALSE(fs::exists(kCalls)) << slurp(kCalls);
  // Still the mode from SetUp, so the ownership check comes before any change to the runtime
  // directory.
  EXPECT_EQ(stat_of("/run/qorin").mode, 0750u) << "nothing was prepared for a refused pool";
}

// A write killed between its rename and its validation leaves a pool
// php-fpm has never checked; the start-up reload validates the tree and
// reloads it.
TEST_F(PhpFpm, APoolWriteKilledAfterItsRenameIsSettledByTheStartUpReload) {
  ASSERT_TRUE(write_pool(kDebian, host_, pool_of("alice", {{"memory_limit", "64M"}})));
  const std::string pool = kPoolDir + "/alice.conf";
  const std::string before = slurp(pool);
  // Drops the first write's reload line, so that a log found after the kill could only be the
  // child's.
  fs::remove(kCalls);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The hook is set after the fork and so exists in the child alone. SIGKILL cannot be caught,
    // so no rollback or destructor runs after the swap. If the hook never fired, the child would
    // exit normally and WIFSIGNALED below would be false.
    safe_write::testing::set_step_hook([](safe_write::testing::Step step, const std::string&) {
      if (step == safe_write::testing::Step::Swapped) ::raise(SIGKILL);
    });
    ProcessPhpHost host;
    (void)write_pool(kDebian, host, pool_of("alice", {{"memory_limit", "256M"}}));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the write got past its rename";

  const std::string after = slurp(pool);
  EXPECT_NE(after, before);
  EXPECT_NE(after.find("php_value[memory_limit] = 256M\n"), std::string::npos) << "whole new bytes";
  for (const auto& e : fs::directory_iterator(kPoolDir)) {
    // Searching backwards from position 0 can match only at the start of the name, so a result of
    // 0 means a leftover temporary file.
    EXPECT_NE(e.path().filename().string().rfind(".qorin-safe-write-", 0), 0u) << e.path();
  }
  EXPECT_FALSE(fs::exists(kCalls)) << "neither validated nor reloaded";
  EXPECT_EQ(reload_pool_trees(kDebian, host_),
            (std::vector<PoolTreeOutcome>{{"8.2", PoolTreeStatus::Reloaded{}}}));
  EXPECT_EQ(slurp(kCalls), "systemctl\treload-or-restart\tphp8.2-fpm\n");
}

}  // namespace
}  // namespace qorin::ops::php
