// The last step of a deletion with the real host and userdel: an account
// that keeps forking, or ignores SIGTERM, is still removed, nothing of its
// uid is left running, and links in its home to /etc and / are removed
// without anything they point to.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "distro/distro.hpp"
#include "ops/accounts/account_operations.hpp"
#include "ops/accounts/process_system_host.hpp"
#include "support/real_tools.hpp"

namespace qorin::ops::accounts {
namespace {

namespace fs = std::filesystem;
using namespace qorin::test::tools;
const distro::DebianAdapter kDebian;

core::validation::AccountName name(std::string_view text) {
  return core::validation::AccountName::parse(text).value();
}

TEST(DeleteTools, ABusyForkingAccountIsKilledAndRemovedWithItsHomeOnly) {
  const ProcessSystemHost host_impl(kDebian);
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
  for (int i = 0; i < 500 && processes_of(id) < 31; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(processes_of(id), 31);

  auto removed = ops.kill_and_remove_user(name("busy"), ops.hosting_account_ids(name("busy")).value());
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(out_of("getent passwd busy"), "");
  EXPECT_EQ(out_of("getent group busy"), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status("/home/busy")));
  // The kill and the reaping happen before userdel succeeds.
  for (int i = 0; i < 500 && processes_of(id) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(processes_of(id), 0);
  EXPECT_EQ(slurp("/etc/qorin-delete-marker"), "keep\n");
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  EXPECT_TRUE(fs::exists("/usr/bin/true"));
}

}  // namespace
}  // namespace qorin::ops::accounts
