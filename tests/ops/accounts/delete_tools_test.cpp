// The last step of a deletion with the real host and userdel: an account
// that keeps forking, or ignores SIGTERM, is still removed, nothing of its
// uid is left running, and links in its home to /etc and / are removed
// without anything they point to; a process a root parent starts as the
// uid after the kill that follows userdel ends as well.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "distro/distro.hpp"
#include "forwarding_host.hpp"
#include "ops/accounts/account_operations.hpp"
#include "ops/accounts/process_system_host.hpp"
#include "real_host.hpp"
#include "support/real_tools.hpp"

namespace qorin::ops::accounts {
namespace {

namespace fs = std::filesystem;
using namespace qorin::test::tools;
using qorin::test::eventually;
const distro::DebianAdapter kDebian;

core::validation::AccountName name(std::string_view text) {
  return core::validation::AccountName::parse(text).value();
}

TEST(DeleteTools, ABusyForkingAccountIsKilledAndRemovedWithItsHomeOnly) {
  const ProcessSystemHost host_impl(kDebian, testing::forget_restores_on_host);
  auto host = std::shared_ptr<const SystemHost>(&host_impl, [](const SystemHost*) {});
  const AccountOperations ops(host, kDebian);

  sh("useradd --create-home --home-dir /home/busy --shell /usr/sbin/nologin --user-group busy");
  sh("ln -s /etc /home/busy/etc-link && ln -s / /home/busy/root-link && "
     "echo data > /home/busy/file && chown -h busy:busy /home/busy/*");
  sh("echo keep > /etc/qorin-delete-marker");
  const std::uint32_t uid = ops.hosting_account_uid(name("busy")).value();
  const std::string id = std::to_string(uid);
  // Thirty loops that fork without pause, and one process that ignores
  // SIGTERM.
  for (int i = 0; i < 30; ++i) {
    sh("setpriv --reuid " + id + " --regid " + id +
       " --clear-groups -- sh -c 'while :; do /bin/true; done' >/dev/null 2>&1 &");
  }
  sh("setpriv --reuid " + id + " --regid " + id +
     " --clear-groups -- sh -c 'trap \"\" TERM; exec sleep 1000' >/dev/null 2>&1 &");
  (void)eventually([&] { return processes_of(id) >= 31; }, std::chrono::minutes(1),
                   std::chrono::milliseconds(10));
  ASSERT_GE(processes_of(id), 31);

  auto removed = ops.kill_and_remove_user(name("busy"), ops.hosting_account_ids(name("busy")).value());
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(out_of("getent passwd busy"), "");
  EXPECT_EQ(out_of("getent group busy"), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status("/home/busy")));
  // The kill and the reaping happen before userdel succeeds.
  EXPECT_TRUE(settles_at(id, 0));
  EXPECT_EQ(slurp("/etc/qorin-delete-marker"), "keep\n");
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  EXPECT_TRUE(fs::exists("/usr/bin/true"));
}

// The real host, with a root parent that starts processes as the account's
// uid once userdel removed it (an MTA delivering a mail that resolved the
// user before, an at job): one before the first reading of /proc after
// userdel, so that a kill follows, and one right after that kill, which
// the reading that follows the kill must see.
class LateStarterAfterUserdel final : public ForwardingSystemHost {
 public:
  explicit LateStarterAfterUserdel(const SystemHost& inner) : ForwardingSystemHost(inner) {}

  mutable pid_t early = -1;
  mutable pid_t late = -1;

  AccountResult<core::process::CommandOutcome> run(const std::string& program,
                                                 const std::vector<std::string>& args) const override {
    auto r = inner().run(program, args);
    if (program.ends_with("/userdel") && r && r->exit_status == 0) removed_ = true;
    return r;
  }
  CullResult<std::uint64_t> kill_as_account(const core::privs::AccountIds& ids) const override {
    auto sent = inner().kill_as_account(ids);
    if (removed_ && late < 0) late = start_as(ids);
    return sent;
  }
  CullResult<std::uint32_t> kill_holders_as_root(const core::privs::AccountIds& ids,
                                                 std::optional<std::uint64_t> late_after) const override {
    if (removed_ && early < 0) early = start_as(ids);
    return inner().kill_holders_as_root(ids, late_after);
  }

 private:
  // Forks a child of this (root) process that becomes the ids, and waits
  // until it has.
  static pid_t start_as(const core::privs::AccountIds& ids) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(ids.gid, ids.gid, ids.gid) != 0 ||
          ::setresuid(ids.uid, ids.uid, ids.uid) != 0) {
        ::_exit(1);
      }
      for (;;) ::pause();
    }
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    const std::string uids = "Uid:\t" + std::to_string(ids.uid) + "\t";
    (void)eventually([&] { return slurp(status).find(uids) != std::string::npos; },
                     std::chrono::minutes(1), std::chrono::milliseconds(10));
    return pid;
  }
  mutable bool removed_ = false;
};

TEST(DeleteTools, AProcessARootParentStartsAsTheUidAfterTheLastKillIsKilledToo) {
  const ProcessSystemHost real(kDebian, testing::forget_restores_on_host);
  LateStarterAfterUserdel host_impl(real);
  auto host = std::shared_ptr<const SystemHost>(&host_impl, [](const SystemHost*) {});
  const AccountOperations ops(host, kDebian);
  sh("useradd --create-home --home-dir /home/late --shell /usr/sbin/nologin --user-group late");
  const auto ids = ops.hosting_account_ids(name("late")).value();

  auto removed = ops.kill_and_remove_user(name("late"), ids);
  ASSERT_GT(host_impl.late, 0) << "no process was started after userdel";
  ::waitpid(host_impl.early, nullptr, 0);
  int status = 0;
  pid_t reaped = 0;
  (void)eventually(
      [&] {
        if (reaped == 0) reaped = ::waitpid(host_impl.late, &status, WNOHANG);
        return reaped != 0;
      },
      std::chrono::minutes(1), std::chrono::milliseconds(10));
  if (reaped == 0) {
    ::kill(host_impl.late, SIGKILL);
    ::waitpid(host_impl.late, nullptr, 0);
  }
  ASSERT_TRUE(removed) << removed.error().to_string();
  ASSERT_EQ(reaped, host_impl.late) << "the late starter outlived the deletion";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(out_of("getent passwd late"), "");
}

// The real host, whose removal of one home is held at its start until the
// test lets it go: a home of millions of files, as a test can afford it.
class HeldHomeRemoval final : public ForwardingSystemHost {
 public:
  HeldHomeRemoval(const SystemHost& inner, std::string home) : ForwardingSystemHost(inner), home_(std::move(home)) {}

  AccountResult<void> remove_tree(const std::string& path) const override {
    if (path == home_) {
      reached_.set_value();
      released_.wait();
    }
    return inner().remove_tree(path);
  }
  std::future<void> reached() { return reached_.get_future(); }
  void release() { release_.set_value(); }

 private:
  std::string home_;
  mutable std::promise<void> reached_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// The home goes outside the one turn of the user-database tools: while a
// deletion removes a big home, another account's creation runs its useradd
// and answers, however long the removal takes.
TEST(DeleteTools, AnotherAccountsCreationAnswersWhileAHomeIsRemoved) {
  const ProcessSystemHost real(kDebian, testing::forget_restores_on_host);
  HeldHomeRemoval held(real, "/home/bighome");
  auto held_host = std::shared_ptr<const SystemHost>(&held, [](const SystemHost*) {});
  auto real_host = std::shared_ptr<const SystemHost>(&real, [](const SystemHost*) {});
  const AccountOperations deleting(held_host, kDebian);
  const AccountOperations creating(real_host, kDebian);
  sh("useradd --create-home --home-dir /home/bighome --shell /usr/sbin/nologin --user-group bighome");
  sh("echo data > /home/bighome/file && chown bighome: /home/bighome/file");
  const auto ids = deleting.hosting_account_ids(name("bighome")).value();

  auto reached = held.reached();
  auto removal = std::async(std::launch::async, [&] { return deleting.kill_and_remove_user(name("bighome"), ids); });
  ASSERT_EQ(reached.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  // The user is gone before its home is removed.
  EXPECT_EQ(out_of("getent passwd bighome"), "");
  const auto asked = std::chrono::steady_clock::now();
  auto created = creating.create(name("neighbour"), 1 << 20);
  const auto took = std::chrono::steady_clock::now() - asked;
  held.release();
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_LT(took, std::chrono::seconds(2));
  auto removed = removal.get();
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_FALSE(fs::exists(fs::symlink_status("/home/bighome")));
  EXPECT_EQ(out_of("getent passwd neighbour").substr(0, 10), "neighbour:");
}

}  // namespace
}  // namespace qorin::ops::accounts
