// Finding and ending the processes of one uid, inside the sandbox (its own
// pid namespace bounds what kill(-1) can reach): the reading of status
// files, and one kill sent as the uid against tenants that a root process
// signalling pids from /proc one at a time cannot catch.
#include "core/priv/uid_processes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace qorin::core::privs {
namespace {

// A uid and gid no user of the sandbox has.
constexpr AccountIds kTenant{4242, 4242};

std::vector<std::string> markers;

std::string status(const char* state, const char* uids) {
  return std::string("Name:\tperl\nUmask:\t0022\nState:\t") + state + "\nTgid:\t77\nPid:\t77\nUid:\t" +
         uids + "\nGid:\t4242\t4242\t4242\t4242\n";
}

TEST(StatusRunsAs, TheRealEffectiveAndSavedUidsOfALiveProcessCount) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {status("S (sleeping)", "4242\t4242\t4242\t4242"), true},
      {status("R (running)", "4242\t0\t0\t0"), true},   // real
      {status("S (sleeping)", "0\t4242\t0\t0"), true},  // effective
      {status("S (sleeping)", "0\t0\t4242\t0"), true},  // saved
      {status("D (disk sleep)", "1000\t1000\t4242\t4242"), true},
      {status("T (stopped)", "4242\t4242\t4242\t4242"), true},
      // The file system uid alone gives no right to signal.
      {status("S (sleeping)", "0\t0\t0\t4242"), false},
      // Zombies and dead tasks run nothing.
      {status("Z (zombie)", "4242\t4242\t4242\t4242"), false},
      {status("X (dead)", "4242\t4242\t4242\t4242"), false},
      // Another uid sharing the digits.
      {status("S (sleeping)", "42420\t424\t14242\t4242"), false},
      {status("S (sleeping)", ""), false},
      {status("S (sleeping)", "x4242\t4242\t4242\t4242"), false},
      {"Name:\tperl\nState:\tS (sleeping)\n", false},
      {"", false},
      // A name that looks like a Uid line is not one.
      {"Name:\tUid: 4242\nState:\tS (sleeping)\nUid:\t0\t0\t0\t0\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_runs_as(c.text, 4242), c.want) << c.text;
  }
}

// Starts `script` under the tenant's ids. Its first act, as the tenant, is
// a marker file: once every marker exists, every tenant has a process of
// the uid, and whatever it forks later descends from one.
void start_as_tenant(const std::string& script) {
  static int n = 0;
  const std::string marker = "/tmp/qorin-tenant-" + std::to_string(++n);
  ::unlink(marker.c_str());
  const std::string id = std::to_string(kTenant.uid);
  const std::string command = "setpriv --reuid " + id + " --regid " + id + " --clear-groups -- sh -c '" +
                              "touch " + marker + " && " + script + "' >/dev/null 2>&1 </dev/null &";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  markers.push_back(marker);
}

template <class F>
bool eventually(F f) {
  return test::eventually(f, std::chrono::seconds(10), std::chrono::milliseconds(10));
}

std::uint32_t tenants() { return count_processes_of(kTenant.uid).value(); }

// One kill reaches every chain: afterwards the count only falls to zero (a
// chain that slipped through would keep it above zero for good).
TEST(KillEveryProcessAs, OneKillEndsForkChainsAndAUserNamespaceOfTheirOwn) {
  // Inside the shell's double quotes, so perl's "$" is escaped.
  const std::string chain = "while(1){ my \\$p = fork; exit 0 if defined \\$p && \\$p; }";
  for (int i = 0; i < 8; ++i) start_as_tenant("exec perl -e \"" + chain + "\"");
  start_as_tenant("exec unshare -r perl -e \"chroot(q{/tmp}) or die; " + chain + "\"");
  start_as_tenant("trap \"\" TERM; exec sleep 1000");
  ASSERT_TRUE(eventually([] {
    for (const auto& m : markers) {
      if (::access(m.c_str(), F_OK) != 0) return false;
    }
    return true;
  }));
  ASSERT_GE(tenants(), 10u);

  auto sent = kill_every_process_as(kTenant);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(eventually([] { return tenants() == 0; })) << tenants() << " left";
}

// A root parent that replaces its child of the uid whenever it dies (as a
// php-fpm master does with its workers): after the kill only the processes
// that had started by it count, and the replacement is not one of them.
TEST(KillEveryProcessAs, AReplacementThatARootParentStartsAfterTheKillIsNotASurvivor) {
  const std::string id = std::to_string(kTenant.uid);
  const std::string loop = "while :; do setpriv --reuid " + id + " --regid " + id +
                           " --clear-groups -- sleep 1000; done";
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::execl("/bin/sh", "sh", "-c", loop.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(eventually([] { return tenants() == 1; }));
  const std::uint64_t sent_at = boot_ticks_now();
  ASSERT_TRUE(kill_every_process_as(kTenant));
  EXPECT_TRUE(eventually([&] { return count_processes_of(kTenant.uid, sent_at).value() == 0; }));
  // The replacement runs, started after the kill.
  EXPECT_TRUE(eventually([] { return tenants() == 1; }));
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  ASSERT_TRUE(kill_every_process_as(kTenant));
  EXPECT_TRUE(eventually([] { return tenants() == 0; }));
}

TEST(StatStartTicks, TheTwentySecondFieldIsReadAfterTheLastParenthesis) {
  EXPECT_EQ(stat_start_ticks("77 (perl) S 1 77 77 0 -1 4194560 120 0 0 0 1 0 0 0 20 0 1 0 8565600 "
                             "9000000 300 18446744073709551615\n"),
            8565600u);
  // A command name with spaces and parentheses of its own.
  EXPECT_EQ(stat_start_ticks("77 (a) S (b) R 1 77 77 0 -1 4194560 120 0 0 0 1 0 0 0 20 0 1 0 42 9000000\n"),
            42u);
  EXPECT_EQ(stat_start_ticks("77 (perl) S 1 77 77\n"), std::nullopt);
  EXPECT_EQ(stat_start_ticks("77 perl S 1"), std::nullopt);
  EXPECT_EQ(stat_start_ticks("77 (x) S 1 77 77 0 -1 4194560 120 0 0 0 1 0 0 0 20 0 1 0 -5 9\n"), std::nullopt);
}

TEST(KillEveryProcessAs, NothingToKillIsNoFailureAndRootIsRefused) {
  ASSERT_EQ(tenants(), 0u);
  EXPECT_TRUE(kill_every_process_as(kTenant));
  EXPECT_EQ(kill_every_process_as({0, 4242}).error().kind(), PrivError::Kind::RootUser);
  EXPECT_EQ(kill_every_process_as({4242, 0}).error().kind(), PrivError::Kind::RootGroup);
}

}  // namespace
}  // namespace qorin::core::privs
