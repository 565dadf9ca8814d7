// The last step of a deletion with the real pkill and userdel: an account
// that keeps forking, or ignores SIGTERM, is still removed, nothing of its
// uid is left running, and links in its home to /etc and / are removed
// without anything they point to.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "distro/distro.hpp"
#include "ops/accounts/account_operations.hpp"
#include "ops/accounts/process_system_host.hpp"

namespace qorin::ops::accounts {
namespace {

namespace fs = std::filesystem;
const distro::DebianAdapter kDebian;

core::validation::AccountName name(std::string_view text) {
  return core::validation::AccountName::parse(text).value();
}

void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

std::string out_of(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Processes whose real uid is `uid`, zombies included.
int processes_of(std::uint32_t uid) {
  int n = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  while (dirent* e = ::readdir(proc.get())) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::istringstream status(slurp(std::string("/proc/") + e->d_name + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) == 0) {
        std::istringstream fields(line.substr(4));
        std::uint32_t real = 0;
        fields >> real;
        n += real == uid;
        break;
      }
    }
  }
  return n;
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
  for (int i = 0; i < 500 && processes_of(uid) < 31; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(processes_of(uid), 31);

  auto removed = ops.kill_and_remove_user(name("busy"), uid);
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(out_of("getent passwd busy"), "");
  EXPECT_EQ(out_of("getent group busy"), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status("/home/busy")));
  // The kill and the reaping happen before userdel succeeds.
  for (int i = 0; i < 500 && processes_of(uid) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(processes_of(uid), 0);
  EXPECT_EQ(slurp("/etc/qorin-delete-marker"), "keep\n");
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  EXPECT_TRUE(fs::exists("/usr/bin/true"));
}

}  // namespace
}  // namespace qorin::ops::accounts
