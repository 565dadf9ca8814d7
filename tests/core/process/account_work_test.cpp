#include "core/fs/tree_size.hpp"
#include "core/process/account_work.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "core/fs/remove_tree.hpp"
#include "core/process/spawn.hpp"
#include "support/eventually.hpp"

namespace qorin::core {
namespace {

using namespace std::chrono_literals;

// A shell that starts a grandchild of the agent in the background, says its
// pid, and waits: only a kill of the whole group reaches the grandchild.
process::Child start_family() {
  process::ChildCommand command("/bin/sh");
  command.args({"-c", "sleep 300 & echo $!; wait"});
  process::apply_child_environment(command);
  auto child = command.spawn();
  EXPECT_TRUE(child) << child.error().message();
  return std::move(child).value();
}

pid_t read_pid(process::Child& child) {
  std::string text;
  char c = 0;
  while (::read(child.stdout_pipe().get(), &c, 1) == 1 && c != '\n') text.push_back(c);
  return static_cast<pid_t>(std::stol(text));
}

bool gone(pid_t pid) {
  // Reparented and reaped by init, or a zombie of it at most.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// The deletion's cancel ends the program a scope started with its whole
// group, the work sees it cancelled and starts no other program, and
// another account's work runs on untouched.
TEST(AccountWork, CancelEndsTheAccountsProgramsWithTheirGroupsAndNoOtherAccounts) {
  std::promise<pid_t> grandchild;
  std::promise<void> other_started;
  std::promise<void> checked;
  std::atomic<int> status{0};
  std::atomic<int> second_start_error{0};

  std::thread work([&] {
    AccountWorkScope scope("alice");
    auto child = start_family();
    grandchild.set_value(read_pid(child));
    auto waited = child.wait();
    status = waited ? *waited : 999;
    EXPECT_TRUE(scope.cancelled());
    EXPECT_TRUE(account_work_cancelled());
  });
  // A start inside a cancelled scope fails without running.
  std::thread refused([&] {
    AccountWorkScope scope("alice");
    other_started.set_value();
    checked.get_future().wait();
    process::ChildCommand command("/bin/true");
    auto child = command.spawn();
    second_start_error = child ? 0 : child.error().raw_os_error();
  });
  std::thread other([&] {
    AccountWorkScope scope("bob");
    auto child = start_family();
    const pid_t mine = read_pid(child);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(scope.cancelled());
    EXPECT_FALSE(gone(mine));
    EXPECT_EQ(::kill(-child.id(), SIGKILL), 0);
    (void)child.wait();
  });

  const pid_t grand = grandchild.get_future().get();
  other_started.get_future().wait();
  EXPECT_EQ(cancel_account_work("alice"), 2u);
  checked.set_value();
  work.join();
  refused.join();
  other.join();
  EXPECT_EQ(status.load(), -1);  // a signal ended it
  EXPECT_TRUE(test::eventually([&] { return gone(grand); }, 30s, 10ms));
  EXPECT_EQ(second_start_error.load(), ECANCELED);
  // Nothing is left registered: a later cancel reaches no scope.
  EXPECT_EQ(cancel_account_work("alice"), 0u);
}

// A walk of core run for cancelled work stops at its next directory.
TEST(AccountWork, AWalkOfCancelledWorkStops) {
  const auto dir = std::filesystem::temp_directory_path() / ("qorin-work-walk-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "a" / "b");
  std::ofstream(dir / "a" / "b" / "file") << std::string(4096, 'x');
  EXPECT_EQ(core::fs::directory_size(dir.native()), 4096u);
  {
    AccountWorkScope scope("alice");
    EXPECT_EQ(core::fs::directory_size(dir.native()), 4096u);
    cancel_account_work("alice");
    EXPECT_EQ(core::fs::directory_size(dir.native()), 0u);
  }
  std::filesystem::remove_all(dir);
}

// The failure path of ended work removes its scratch on the very thread
// whose work was cancelled: the removal runs to its end there, whatever
// the tree's depth and breadth (a walk would have stopped at its first
// directory, leaving the dumps below it).
TEST(AccountWork, ARemovalOnTheThreadOfCancelledWorkRunsToItsEnd) {
  const auto dir = std::filesystem::temp_directory_path() / ("qorin-work-clean-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "databases" / "a" / "b" / "c");
  for (int i = 0; i < 8; ++i) {
    std::filesystem::create_directories(dir / ("d" + std::to_string(i)));
    std::ofstream(dir / ("d" + std::to_string(i)) / "dump.sql") << "x";
  }
  std::ofstream(dir / "manifest.json") << "{}";
  std::ofstream(dir / "databases" / "alice_shop.sql") << "INSERT";
  std::ofstream(dir / "databases" / "a" / "b" / "c" / "deep") << "x";
  {
    AccountWorkScope scope("alice");
    cancel_account_work("alice");
    ASSERT_TRUE(account_work_cancelled());
    EXPECT_TRUE(core::fs::remove_tree(dir.native()));
    EXPECT_FALSE(std::filesystem::exists(dir));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qorin::core
