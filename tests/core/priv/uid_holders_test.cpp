// Finding every process that holds an account's ids, and root's kill of
// each, inside the sandbox (its own pid namespace bounds what is read and
// signalled): processes of another uid that hold the account's uid or gid
// only as an effective or saved id, or in one thread, which the account's
// own kill cannot reach.
#include "core/priv/uid_holders.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/priv/uid_processes.hpp"
#include "core/process/unique_fd.hpp"
#include "support/eventually.hpp"

namespace qorin::core::privs {
namespace {

// The account, and another user of the host; no user of the sandbox has
// either.
constexpr AccountIds kAccount{4242, 4242};
constexpr const char* kOther = "4243";

template <class F>
bool eventually(F f) {
  return test::eventually(f, std::chrono::seconds(10), std::chrono::milliseconds(10));
}

std::uint32_t counted() { return scan_holders(kAccount, HolderAction::Count).value(); }

// Starts `python` (a python3 program) as root in the background, its group
// ids the other user's; the program takes its user ids with raw system
// calls (117 is setresuid, 119 setresgid), per thread as the kernel keeps
// them.
void start(const std::string& python) {
  const std::string command = std::string("setpriv --regid ") + kOther +
                              " --clear-groups -- /usr/bin/python3 -c '" +
                              "import ctypes, threading, time\nsys = ctypes.CDLL(None).syscall\n" + python +
                              "' >/dev/null 2>&1 </dev/null &";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::string status(const char* state, const char* uids, const char* gids) {
  return std::string("Name:\tperl\nState:\t") + state + "\nTgid:\t77\nPid:\t77\nUid:\t" + uids +
         "\nGid:\t" + gids + "\nThreads:\t3\n";
}

TEST(StatusHolds, AnyRealEffectiveOrSavedIdOfALiveProcessHolds) {
  struct Case {
    std::string text;
    bool any;
    bool reachable;
  };
  const char* other = "4243\t4243\t4243\t4243";
  const Case cases[] = {
      {status("S (sleeping)", "4242\t4242\t4242\t4242", other), true, true},
      {status("S (sleeping)", "4242\t0\t0\t0", other), true, true},      // real uid
      {status("S (sleeping)", "0\t0\t4242\t0", other), true, true},      // saved uid
      // The account's kill cannot reach these; root's must.
      {status("S (sleeping)", "4243\t4242\t4243\t4242", other), true, false},  // effective uid
      {status("S (sleeping)", other, "4242\t4243\t4243\t4243"), true, false},  // real gid
      {status("S (sleeping)", other, "4243\t4242\t4243\t4242"), true, false},  // effective gid
      {status("S (sleeping)", other, "4243\t4243\t4242\t4243"), true, false},  // saved gid
      // File system ids alone are no identity a signal or an exec can use.
      {status("S (sleeping)", "4243\t4243\t4243\t4242", "4243\t4243\t4243\t4242"), false, false},
      {status("S (sleeping)", "42420\t424\t14242\t4242", "42420\t424\t14242\t4242"), false, false},
      {status("S (sleeping)", "", other), false, false},
      {"Name:\tUid: 4242\nState:\tS (sleeping)\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n", false, false},
  };
  for (const auto& c : cases) {
    const HeldIds held = status_holds(c.text, kAccount);
    EXPECT_EQ(held.live && held.any, c.any) << c.text;
    EXPECT_EQ(held.any && held.reachable, c.reachable) << c.text;
  }
  EXPECT_EQ(status_holds(status("S (sleeping)", other, other), kAccount).threads, 3u);
  // Zombies and dead tasks hold nothing.
  EXPECT_FALSE(status_holds(status("Z (zombie)", "4242\t4242\t4242\t4242", other), kAccount).live);
  EXPECT_FALSE(status_holds(status("X (dead)", "4242\t4242\t4242\t4242", other), kAccount).live);
}

// A tree laid out as /proc is, with one process (pid 100) whose tasks are
// 100, 101, ...: the process's own status is its first task's, with the
// thread count the kernel gives it.
class FakeProc {
 public:
  // `threads`: the count the process's status gives, when it is not the
  // number of tasks.
  explicit FakeProc(const std::vector<std::string>& tasks, std::optional<std::size_t> threads = std::nullopt) {
    char dir[] = "/tmp/qorin-fake-proc-XXXXXX";
    root_ = ::mkdtemp(dir);
    const std::filesystem::path process = root_ / "100";
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      const std::filesystem::path task = process / "task" / std::to_string(100 + i);
      std::filesystem::create_directories(task);
      std::ofstream(task / "status") << tasks[i];
    }
    std::ofstream(process / "status") << tasks.front() << "Threads:\t" << threads.value_or(tasks.size()) << "\n";
  }
  ~FakeProc() { std::filesystem::remove_all(root_); }
  std::uint32_t holders() const {
    const UniqueFd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return scan_holders_in(dir.get(), kAccount).value();
  }

 private:
  std::filesystem::path root_;
};

std::string task(const char* state, const char* uids, const char* gids) {
  return std::string("Name:\tperl\nState:\t") + state + "\nUid:\t" + uids + "\nGid:\t" + gids + "\n";
}

// The first thread may end with the raw exit call while another runs on:
// the process is then a zombie by its own status, and only its tasks say
// what it still holds.
TEST(ScanHolders, AProcessCountsWhileAnyOfItsTasksIsLiveAndHoldsTheIds) {
  const char* mine = "4242\t4242\t4242\t4242";
  const char* other = "4243\t4243\t4243\t4243";
  const std::string zombie = task("Z (zombie)", other, other);
  struct Case {
    const char* what;
    std::vector<std::string> tasks;
    std::uint32_t want;
  };
  const Case cases[] = {
      {"the account's thread behind its ended first thread",
       {task("Z (zombie)", mine, mine), task("S (sleeping)", mine, mine)}, 1},
      {"another user's thread with the effective uid", {zombie, task("S (sleeping)", "4243\t4242\t4243\t4243", other)}, 1},
      {"another user's thread with the effective gid", {zombie, task("R (running)", other, "4243\t4242\t4243\t4243")}, 1},
      {"a live first thread of the other user, a later one holding",
       {task("S (sleeping)", other, other), zombie, task("S (sleeping)", "4243\t4243\t4242\t4243", other)}, 1},
      {"a zombie alone", {task("Z (zombie)", mine, mine)}, 0},
      {"only ended tasks hold", {task("Z (zombie)", mine, mine), task("X (dead)", mine, mine)}, 0},
      {"the live thread is the other user's", {task("Z (zombie)", mine, mine), task("S (sleeping)", other, other)}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FakeProc(c.tasks).holders(), c.want) << c.what;
  }
  // The tasks of a zombie first thread's process are read whatever thread
  // count its status gives.
  EXPECT_EQ(FakeProc({task("Z (zombie)", mine, mine), task("S (sleeping)", mine, mine)}, 1).holders(), 1u);
}

// Processes of the other user that ran a setuid or setgid file of the
// account, or hold its uid in one thread while their first thread is the
// other user's again: each is found, and root's kill ends every one while
// a plain process of the other user runs on.
TEST(ScanHolders, RootKillsWhatHoldsTheAccountsIdsOutOfItsOwnKillsReach) {
  ASSERT_EQ(counted(), 0u);
  const std::string sleep = "\ntime.sleep(1000)\n";
  start("sys(119, 4243, 4243, 4243); sys(117, 4243, 4243, 4243)" + sleep);  // no holder
  start("sys(117, 4243, 4242, 4243)" + sleep);
  start("sys(119, 4243, 4242, 4243); sys(117, 4243, 4243, 4243)" + sleep);
  start("sys(119, 4243, 4243, 4242); sys(117, 4243, 4243, 4243)" + sleep);
  start("def hold():\n  sys(117, 4243, 4242, 4243); time.sleep(1000)\n"
        "threading.Thread(target=hold).start(); time.sleep(0.2)\nsys(117, 4243, 4243, 4243)" + sleep);
  ASSERT_TRUE(eventually([] { return counted() == 4 && count_processes_of(4243).value() == 5; }))
      << counted();
  // What the warning after the last round names: each holder, none else.
  const std::string listed = describe_holders(kAccount);
  std::size_t lines = 0;
  for (std::size_t at = listed.find("pid "); at != std::string::npos; at = listed.find("; pid ", at + 1)) ++lines;
  EXPECT_EQ(lines, 4u) << listed;
  EXPECT_NE(listed.find(" gid 4243 4242 4243 "), std::string::npos) << listed;

  EXPECT_EQ(scan_holders(kAccount, HolderAction::Kill).value(), 4u);
  EXPECT_TRUE(eventually([] { return counted() == 0; })) << counted() << " left";
  // The process that held the uid in one thread holds nothing once that
  // thread is gone, and may still be on its way out.
  EXPECT_TRUE(eventually([] { return count_processes_of(4243).value() == 1u; }))
      << count_processes_of(4243).value();
  ASSERT_EQ(std::system("pkill -KILL -U 4243"), 0);
}

// With a kill's time, a process the account's kill reaches that started
// afterwards is killed but not counted; one that had started before it
// counts.
TEST(ScanHolders, ALateStarterIsKilledButNotCounted) {
  const std::string as_account = "sys(119, 4242, 4242, 4242); sys(117, 4242, 4242, 4242); time.sleep(1000)";
  start(as_account);
  ASSERT_TRUE(eventually([] { return counted() == 1; }));
  // Two clock ticks, so that the next start falls after this one's.
  ::usleep(30 * 1000);
  const std::uint64_t sent = boot_ticks_now();
  ::usleep(30 * 1000);
  start(as_account);
  ASSERT_TRUE(eventually([] { return counted() == 2; }));

  EXPECT_EQ(scan_holders(kAccount, HolderAction::Kill, sent).value(), 1u);
  EXPECT_TRUE(eventually([] { return counted() == 0; })) << counted() << " left";
}

}  // namespace
}  // namespace qorin::core::privs
