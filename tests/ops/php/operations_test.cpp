// The pool writes, removals, the start-up reload, the listing and the
// installation against a fake host: what each one touches, in which order,
// and where it stops.
#include <gtest/gtest.h>

#include "ops/accounts/account_lock.hpp"
#include "ops/php/fake_host.hpp"
#include "ops/php/install_php_version.hpp"
#include "ops/php/list_php_versions.hpp"
#include "ops/php/reload_pool_trees.hpp"
#include "ops/php/remove_account_pools.hpp"
#include "ops/php/remove_pool.hpp"
#include "ops/php/write_pool.hpp"
#include "templates/php_fpm/pool.hpp"

namespace qorin::ops::php {
namespace {

using testing::account;
using testing::exited;
using testing::FakePhpHost;
using testing::kDebian;
using testing::version;
using E = PhpOpError;
using Calls = std::vector<std::string>;

// Where alice's 8.2 pool lives on Debian. It is also the key into the fake's files map and part of
// the recorded call lines.
const std::string kAlice82 = "/etc/php/8.2/fpm/pool.d/alice.conf";

// A request for alice with a valid budget of 5 unless told otherwise. Nothing is checked here, so
// tests can pass a budget of 0 or 33 and leave the refusal to write_pool.
PoolInput input(std::string_view v, std::uint32_t workers = 5,
                std::vector<PhpOverride> overrides = {}) {
  return PoolInput{account("alice"), version(v), std::move(overrides), workers};
}

// Each test starts with a fresh host on which 8.2 is the one installed version, so a request for
// 8.3 stands for a version that is not installed. install() changes the sets directly and leaves
// no line in calls().
class WritePool : public ::testing::Test {
 protected:
  void SetUp() override { host_.install("8.2"); }
  FakePhpHost host_;
};

// The order matters. The existing file is read first, to learn whether it may be replaced. The
// directories for the socket, the sessions and the temporary files come before the pool that names
// them, and php-fpm checks the new configuration before the reload. The wait comes last, because
// only a reloaded master can serve the new socket.
TEST_F(WritePool, TouchesTheHostInItsOrder) {
  ASSERT_TRUE(write_pool(kDebian, host_, input("8.2", 16, {{"memory_limit", "64M"}})));
  EXPECT_EQ(host_.calls(),
            (Calls{"read " + kAlice82, "searchable /run/qorin", "mkdir /run/qorin/php 0755",
                   "as-account alice 0700 /home/alice/.qorin/sessions /home/alice/.qorin/tmp",
                   "write " + kAlice82, "run /usr/sbin/php-fpm8.2 -t",
                   "run /usr/bin/systemctl reload php8.2-fpm",
                   "wait /run/qorin/php/alice-8.2.sock while /run/php/php8.2-fpm.pid"}));
  // Sixteen workers give 3, 2 and 5 for start, min and max, and 330s follows from the absence of a
  // max_execution_time override. at() throws if the file was not written, which fails the test.
  const std::string& text = host_.files.at(kAlice82);
  for (const char* line : {"[alice-8.2]\n", "user = alice\n", "group = alice\n",
                           "listen = /run/qorin/php/alice-8.2.sock\n", "listen.owner = www-data\n",
                           "listen.group = www-data\n", "pm.max_children = 16\n",
                           "pm.start_servers = 3\n", "pm.min_spare_servers = 2\n",
                           "pm.max_spare_servers = 5\n", "request_terminate_timeout = 330s\n",
                           "php_admin_value[open_basedir] = "
                           "/home/alice:/home/alice/.qorin/sessions:/home/alice/.qorin/tmp\n",
                           "php_value[memory_limit] = 64M\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // The written text must be recognised as the agent's own, since a later write or removal leaves
  // the file alone otherwise.
  EXPECT_TRUE(written_by_agent(text));
}

// The requests also carry a budget of 0, and one names an unsupported version, yet both report
// Busy: the account lock is taken before the input is looked at. The empty call list shows that
// not even the existing file was read.
TEST_F(WritePool, ABusyAccountIsRefusedFirstEvenForAnUnsupportedVersion) {
  auto held = accounts::take_account_lock(account("alice"));
  ASSERT_TRUE(held);
  for (const char* v : {"8.2", "8.5"}) {
    auto refused = write_pool(kDebian, host_, input(v, 0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), E(E::Busy{"alice"}));
  }
  EXPECT_TRUE(host_.calls().empty());
  // Gives the lock back. The same account must then be able to write at once, so the refused
  // attempts may not have left anything locked.
  held.reset();
  EXPECT_TRUE(write_pool(kDebian, host_, input("8.2")));  // the lock went with the guard
}

// The first two cases break two rules each, to show which is reported: 8.5 with budget 0 names the
// version, and 8.3 with budget 0 names the budget although 8.3 is not installed. A budget above 32
// is a WorkerConnections error even at 256, and only a budget within the limits gets as far as the
// installation check.
TEST_F(WritePool, RefusalsComeInOrderBeforeAnythingIsTouched) {
  struct Case {
    const char* name;
    PoolInput input;
    PhpOpError error;
  };
  const std::vector<Case> cases{
      {"unsupported before the budget", input("8.5", 0), E::UnsupportedVersion{"8.5"}},
      {"budget 0 before the installation", input("8.3", 0), E::WorkerBudget{0, 1, 32}},
      // More workers than a database user of the account is assured
      // connections would meet the server's refusal before they queue.
      {"budget 33", input("8.2", 33), E::WorkerConnections{33, 32}},
      {"budget 256", input("8.2", 256), E::WorkerConnections{256, 32}},
      {"not installed", input("8.3", 32), E::NotInstalled{"8.3"}},
  };
  for (const Case& c : cases) {
    auto refused = write_pool(kDebian, host_, c.input);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.error) << c.name << ": " << refused.error().message();
  }
  // The fake does not record directory_exists and program_exists, so the list stays empty even
  // where the installation was looked up. It proves that nothing was read, created or run.
  EXPECT_TRUE(host_.calls().empty());
  // Both ends of the accepted range, 1 and 32, go through on the same host.
  EXPECT_TRUE(write_pool(kDebian, host_, input("8.2", 1)));
  EXPECT_TRUE(write_pool(kDebian, host_, input("8.2", 32)));
}

// The pool directory alone does not make a version installed; the php-fpm program must be there
// too. Otherwise a pool would be written for a version that has no program to check or serve it.
TEST_F(WritePool, APoolDirectoryWithoutItsProgramIsNoInstalledVersion) {
  // What apt-get remove leaves: the conffiles and the pools keep the directory.
  host_.programs.clear();
  auto refused = write_pool(kDebian, host_, input("8.2"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), E(E::NotInstalled{"8.2"}));
  EXPECT_TRUE(host_.calls().empty());
}

// An account named www maps to the same file as the distribution's stock pool. The one recorded
// call is the read: the foreign content stops the write before a directory is created or a command
// is run.
TEST_F(WritePool, AFileThisAgentDidNotWriteIsLeftAlone) {
  const std::string stock = "; Start a new pool named 'www'.\n[www]\nuser = www-data\n";
  const std::string www = "/etc/php/8.2/fpm/pool.d/www.conf";
  host_.files[www] = stock;
  auto refused = write_pool(kDebian, host_, {account("www"), version("8.2"), {}, 5});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to write the php-fpm pool: /etc/php/8.2/fpm/pool.d/www.conf was not written "
            "by this agent; it is left alone");
  EXPECT_EQ(host_.calls(), Calls{"read " + www});
  EXPECT_EQ(host_.files.at(www), stock);
}

TEST_F(WritePool, ARefusedPoolPutsThePreviousFileBack) {
  ASSERT_TRUE(write_pool(kDebian, host_, input("8.2", 5, {{"memory_limit", "64M"}})));
  // A copy, not a reference: the fake erases the map entry while it writes, so a reference into
  // the map would dangle by the time of the comparison below.
  const std::string previous = host_.files.at(kAlice82);
  // Registered after the first write, which therefore still got the default exit 0. From here on
  // the configuration test fails, and its error output must reach the caller unchanged.
  host_.answer({"/usr/sbin/php-fpm8.2", "-t"}, exited(78, "ERROR: bad pool\n"));
  auto refused = write_pool(kDebian, host_, input("8.2", 5, {{"memory_limit", "128M"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), E(E::Validation{"ERROR: bad pool\n"}));
  EXPECT_EQ(host_.files.at(kAlice82), previous);
  // Both writes are in the list. The last entry being the configuration test shows that the second
  // write stopped there and did not go on to a reload.
  EXPECT_EQ(host_.commands().back(), "run /usr/sbin/php-fpm8.2 -t") << "no reload after a refusal";
}

// A pool php-fpm does not serve in time is a failed reload: the previous
// file is back.
TEST_F(WritePool, APoolWhoseSocketIsNotServedIsAFailedReload) {
  ASSERT_TRUE(write_pool(kDebian, host_, input("8.2", 5, {{"memory_limit", "64M"}})));
  const std::string previous = host_.files.at(kAlice82);
  // Set after the first write has succeeded. In the second write validation and reload both exit
  // 0, and only the wait for the socket fails, so this covers the last point at which the old file
  // still has to come back.
  host_.pool_wait_error = E::Reload{"php-fpm did not accept connections on the pool socket "
                                    "/run/qorin/php/alice-8.2.sock within 10 seconds of its reload"};
  auto failed = write_pool(kDebian, host_, input("8.2", 5, {{"memory_limit", "128M"}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), *host_.pool_wait_error);
  EXPECT_EQ(host_.files.at(kAlice82), previous);
}

// Creating the account's directories is the last step before the pool file is written. Its failure
// must leave no file and run no command, and its error is passed on as it is.
TEST_F(WritePool, AFailedStepStopsTheWrite) {
  host_.account_directories_error = E::Write{
      "could not create the account's directories: work failed while running as the account"};
  auto failed = write_pool(kDebian, host_, input("8.2"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), *host_.account_directories_error);
  EXPECT_EQ(host_.files.count(kAlice82), 0u);
  EXPECT_TRUE(host_.commands().empty());

  // The earlier error is still set. Getting this one instead shows that /run/qorin is prepared
  // before the account's directories and that the first failure ends the write.
  host_.searchable_error = E::Write{"could not create /run/qorin: Read-only file system"};
  failed = write_pool(kDebian, host_, input("8.2"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), *host_.searchable_error);
}

// Removal is a success when there is nothing of the agent's to remove, so it can be repeated.
// Ownership is decided by the content: a file at the right path without the agent's first line
// stays. The checks use commands() because the file is read in these cases too, and only the
// absence of validation and reload is of interest.
TEST(RemovePool, OnlyAPoolOfThisAgentIsRemoved) {
  FakePhpHost host;
  host.install("8.2");
  // No file: success, nothing run.
  ASSERT_TRUE(remove_pool(kDebian, host, account("alice"), version("8.2")));
  EXPECT_TRUE(host.commands().empty());
  // Not the agent's: success, untouched, nothing run.
  host.files[kAlice82] = "[alice]\nuser = alice\n";
  ASSERT_TRUE(remove_pool(kDebian, host, account("alice"), version("8.2")));
  EXPECT_EQ(host.files.at(kAlice82), "[alice]\nuser = alice\n");
  EXPECT_TRUE(host.commands().empty());
  // The agent's: removed, the tree validated and reloaded.
  host.files[kAlice82] = std::string(templates::php_fpm::kPoolFirstLine) + "\n[alice-8.2]\n";
  ASSERT_TRUE(remove_pool(kDebian, host, account("alice"), version("8.2")));
  EXPECT_EQ(host.files.count(kAlice82), 0u);
  EXPECT_EQ(host.commands(),
            (Calls{"run /usr/sbin/php-fpm8.2 -t", "run /usr/bin/systemctl reload php8.2-fpm"}));
  // Unsupported: refused before anything.
  auto refused = remove_pool(kDebian, host, account("alice"), version("8.5"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), E(E::UnsupportedVersion{"8.5"}));
}

// install() is not called here, and the removal still reaches the reload: a pool file can be
// removed without its version counting as installed. The file is already gone when systemctl
// fails, so it has to be put back, or the disk would no longer match what php-fpm serves.
TEST(RemovePool, AFailedReloadPutsTheFileBack) {
  FakePhpHost host;
  const std::string ours = std::string(templates::php_fpm::kPoolFirstLine) + "\n[alice-8.2]\n";
  host.files[kAlice82] = ours;
  host.answer({"/usr/bin/systemctl", "reload"}, exited(1, "php8.2-fpm.service is not active\n"));
  auto failed = remove_pool(kDebian, host, account("alice"), version("8.2"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), E(E::Reload{"php8.2-fpm.service is not active\n"}));
  EXPECT_EQ(host.files.at(kAlice82), ours);
}

// All six supported versions are visited, oldest first, whether installed or not, so a pool left
// behind by a removed version is found as well.
TEST(RemoveAccountPools, EveryVersionInOrderUntilTheFirstFailure) {
  FakePhpHost host;
  host.install("8.3");
  ASSERT_TRUE(remove_account_pools(kDebian, host, account("alice")));
  EXPECT_TRUE(host.commands().empty()) << "no PHP site: nothing to remove, nothing run";
  Calls reads;
  for (const char* v : {"7.4", "8.0", "8.1", "8.2", "8.3", "8.4"}) {
    reads.push_back("read /etc/php/" + std::string(v) + "/fpm/pool.d/alice.conf");
  }
  // The reads are the only calls: a version without a file for the account costs one read, with no
  // validation or reload.
  EXPECT_EQ(host.calls(), reads);

  const std::string ours = std::string(templates::php_fpm::kPoolFirstLine) + "\n";
  host.files["/etc/php/8.1/fpm/pool.d/alice.conf"] = ours;
  host.files["/etc/php/8.3/fpm/pool.d/alice.conf"] = ours;
  // Makes the 8.1 tree fail its check. 8.3 comes later in the order and also has a pool of the
  // agent's, so its file still being there shows that the walk ended at 8.1.
  host.answer({"/usr/sbin/php-fpm8.1", "-t"}, exited(78, "refused\n"));
  auto failed = remove_account_pools(kDebian, host, account("alice"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), E(E::Validation{"refused\n"}));
  EXPECT_EQ(host.files.count("/etc/php/8.3/fpm/pool.d/alice.conf"), 1u) << "8.3 not visited";
}

// With no version installed, even the socket directory is left uncreated.
TEST(ReloadPoolTrees, NothingInstalledRunsNothing) {
  FakePhpHost host;
  EXPECT_TRUE(reload_pool_trees(kDebian, host).empty());
  EXPECT_TRUE(host.calls().empty());
}

// A failing version does not stop the others, unlike in remove_account_pools: 8.1 is rejected and
// 7.4 is still tried. The two failures carry different texts: Rejected holds the bare output of
// the configuration test, while ReloadFailed holds the complete error message with its prefix.
TEST(ReloadPoolTrees, OneOutcomePerVersionNewestFirstAfterTheSocketDirectory) {
  FakePhpHost host;
  host.install("8.1");
  host.install("8.3");
  host.install("7.4");
  host.answer({"/usr/sbin/php-fpm8.1", "-t"}, exited(78, "ERROR: [pool bob] cannot get uid\n"));
  // The third word limits this answer to 7.4, so the reload of 8.3 keeps the default exit 0.
  host.answer({"/usr/bin/systemctl", "reload-or-restart", "php7.4-fpm"},
              exited(1, "Job failed.\n"));
  const auto outcomes = reload_pool_trees(kDebian, host);
  EXPECT_EQ(outcomes,
            (std::vector<PoolTreeOutcome>{
                {"8.3", PoolTreeStatus::Reloaded{}},
                {"8.1", PoolTreeStatus::Rejected{"ERROR: [pool bob] cannot get uid\n"}},
                {"7.4", PoolTreeStatus::ReloadFailed{"php-fpm reload failed: Job failed.\n"}}}));
  // 8.1 has a configuration test but no reload after it, since its tree was rejected. The command
  // is reload-or-restart, where a pool write uses reload, so a service that is not running gets
  // started too.
  EXPECT_EQ(host.calls(), (Calls{"searchable /run/qorin", "mkdir /run/qorin/php 0755",
                                 "run /usr/sbin/php-fpm8.3 -t",
                                 "run /usr/bin/systemctl reload-or-restart php8.3-fpm",
                                 "run /usr/sbin/php-fpm8.1 -t", "run /usr/sbin/php-fpm7.4 -t",
                                 "run /usr/bin/systemctl reload-or-restart php7.4-fpm"}));
}

// The directory is needed before a master can open its sockets there. When it cannot be created,
// the installed version is reported as ReloadFailed with the directory's error, and not even its
// configuration test is run.
TEST(ReloadPoolTrees, WithoutItsSocketDirectoryNoMasterIsReloaded) {
  FakePhpHost host;
  host.install("8.2");
  host.mkdir_error = E::Write{"could not create /run/qorin/php: No space left on device"};
  EXPECT_EQ(reload_pool_trees(kDebian, host),
            (std::vector<PoolTreeOutcome>{
                {"8.2", PoolTreeStatus::ReloadFailed{
                            "failed to write the php-fpm pool: could not create /run/qorin/php: "
                            "No space left on device"}}}));
  EXPECT_TRUE(host.commands().empty());
}

// A version is listed only when both its pool directory and its program exist. 8.2 has just the
// directory and 7.4 just the program, so neither appears. 8.1 was added before 8.3, which shows
// that the order comes from the versions and not from the insertion.
TEST(ListPhpVersions, NewestFirstAndOnlyWithTheirProgram) {
  FakePhpHost host;
  EXPECT_TRUE(list_php_versions(kDebian, host).empty());
  host.install("8.1");
  host.install("8.3");
  host.directories.insert("/etc/php/8.2/fpm/pool.d");  // removed: the directory stays
  host.programs.insert("/usr/sbin/php-fpm7.4");        // a program without its pools
  EXPECT_EQ(
      list_php_versions(kDebian, host),
      (std::vector<InstalledPhpVersion>{{"8.3", "/etc/php/8.3/fpm/pool.d", "/run/qorin/php"},
                                        {"8.1", "/etc/php/8.1/fpm/pool.d", "/run/qorin/php"}}));
}

class InstallPhpVersion : public ::testing::Test {
 protected:
  // Runs the installation on the fixture's host and keeps each progress report as a pair, in the
  // order it arrives. The stage is copied into a string, because a string_view need not outlive
  // the callback.
  PhpResult<void> install(std::string_view v) {
    return install_php_version(kDebian, host_, version(v),
                               [this](std::string_view stage, std::uint32_t percent) {
                                 items_.emplace_back(std::string(stage), percent);
                               });
  }
  using Items = std::vector<std::pair<std::string, std::uint32_t>>;
  FakePhpHost host_;
  Items items_;
};

// A caller that waits for 100 percent gets it even though there was nothing to do, and the
// preparing and download stages are not reported.
TEST_F(InstallPhpVersion, AnInstalledVersionReportsOneItemAndRunsNothing) {
  host_.install("8.2");
  ASSERT_TRUE(install("8.2"));
  EXPECT_EQ(items_, (Items{{"install", 100}}));
  EXPECT_TRUE(host_.commands().empty());
}

TEST_F(InstallPhpVersion, AnUnsupportedVersionReportsNothing) {
  auto refused = install("7.3");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), E(E::UnsupportedVersion{"7.3"}));
  EXPECT_TRUE(items_.empty());
  EXPECT_TRUE(host_.commands().empty());
}

// The answer names only the program, so it matches apt-get with any arguments. "download" is
// reported before the package manager has finished and stays the last item when it fails;
// "install" at 80 would mean that it had succeeded. The service is not touched.
TEST_F(InstallPhpVersion, AFailingPackageManagerStopsAfterDownload) {
  host_.answer({"/usr/bin/apt-get"}, exited(100, "E: Unable to locate package php8.3-fpm\n"));
  auto failed = install("8.3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), E(E::PackageManager{"E: Unable to locate package php8.3-fpm\n"}));
  EXPECT_EQ(items_, (Items{{"preparing", 10}, {"download", 30}}));
  EXPECT_EQ(host_.commands(), Calls{"run-to-end /usr/bin/apt-get install -y php8.3-fpm"});
}

// The fake's commands exit 0 but add no directory or program for 8.3, so the success here rests on
// the exit statuses alone. Both commands go through run_to_end, and enabling comes after the
// package that brings the service.
TEST_F(InstallPhpVersion, ASuccessReportsFourItemsInOrder) {
  ASSERT_TRUE(install("8.3"));
  EXPECT_EQ(items_, (Items{{"preparing", 10}, {"download", 30}, {"install", 80}, {"enable", 100}}));
  EXPECT_EQ(host_.commands(), (Calls{"run-to-end /usr/bin/apt-get install -y php8.3-fpm",
                                     "run-to-end /usr/bin/systemctl enable --now php8.3-fpm"}));
}

// The kind of error follows the step that failed. Here the package manager succeeds and systemctl
// does not, so "install" is reported but "enable" is not.
TEST_F(InstallPhpVersion, TheServiceManagersFailuresAreEnableService) {
  host_.answer({"/usr/bin/systemctl"}, exited(1, "Failed to enable unit\n"));
  auto failed = install("8.4");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), E(E::EnableService{"Failed to enable unit\n"}));
  EXPECT_EQ(items_, (Items{{"preparing", 10}, {"download", 30}, {"install", 80}}));

  // A second host, on which apt-get cannot be started at all, as opposed to starting and exiting
  // with an error. That is still a package manager failure, with the spawn error's message as its
  // text. The progress reports are dropped, since items_ belongs to the first run.
  FakePhpHost missing;
  missing.answer({"/usr/bin/apt-get"}, core::Err{safe_write::SafeWriteError::Spawn{
                                           "/usr/bin/apt-get", "No such file or directory"}});
  auto not_run =
      install_php_version(kDebian, missing, version("8.4"), [](std::string_view, std::uint32_t) {});
  ASSERT_FALSE(not_run);
  EXPECT_EQ(
      not_run.error().message(),
      "the package manager failed: could not run /usr/bin/apt-get: No such file or directory");
}

}  // namespace
}  // namespace qorin::ops::php
