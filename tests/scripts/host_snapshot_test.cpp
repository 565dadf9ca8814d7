// scripts/host-snapshot, which scripts/test runs before and after the tests
// to fail a run that left the machine changed: in the sandbox, each kind of
// leak a test could leave shows in the difference of two snapshots, and two
// snapshots of an unchanged host are equal.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/read_back.hpp"
#include "support/sandbox_guard.hpp"

namespace qorin::test {
namespace {

namespace fs = std::filesystem;
using tools::out_of;

const std::string kWork = "/run/qorin-snapshot-test";
const std::string kSkipped = "/etc/qorin-snapshot-skipped";

std::string snapshot(const std::string& name) {
  const std::string out = kWork + "/" + name;
  const std::string status = out_of(std::string(QORIN_SOURCE_DIR) + "/scripts/host-snapshot " +
                                    kWork + " " + kSkipped + " >" + out + " 2>&1; echo $?");
  EXPECT_EQ(status, "0\n") << out_of("cat " + out);
  return out;
}

// The lines only one of the two snapshots holds, "<" before, ">" after.
std::string difference(const std::string& before, const std::string& after) {
  return out_of("diff " + before + " " + after + " | grep '^[<>]'");
}

class HostSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
    fs::create_directories(kWork);
    fs::create_directories(kSkipped);
  }
};

TEST_F(HostSnapshot, AnUnchangedHostGivesEqualSnapshots) {
  const std::string first = snapshot("first");
  // Reading files and listing trees moves no time the snapshot keeps.
  ASSERT_EQ(out_of("cat /etc/passwd /etc/hostname >/dev/null; ls -R /etc >/dev/null; echo ok"), "ok\n");
  EXPECT_EQ(difference(first, snapshot("second")), "");
  EXPECT_NE(out_of("cat " + first).find("user root:x:0:0:"), std::string::npos);
}

// Each leak, made after the first snapshot and undone after the second, and
// a line the difference must hold.
TEST_F(HostSnapshot, EachLeakShowsInTheDifference) {
  struct Row {
    std::string leak;
    std::string undo;
    std::string shown;
  };
  const Row rows[] = {
      {"useradd -M -s /usr/sbin/nologin leaked", "userdel leaked", "> user leaked:x:"},
      {"groupadd leakedgroup", "groupdel leakedgroup", "> group leakedgroup:x:"},
      {"mkdir -p /var/log/qorin/sites/bob", "rm -rf /var/log/qorin", "> file /var/log/qorin/sites/bob d 755 root root"},
      {"mkdir -p /etc/qorin && echo x >/etc/qorin/firewall.nft", "rm -rf /etc/qorin",
       "> file /etc/qorin/firewall.nft f 644 root root 2 "},
      {"cp -p /etc/hostname /run/qorin-snapshot-test/hostname && echo x >>/etc/hostname",
       "cp -p /run/qorin-snapshot-test/hostname /etc/hostname", "> file /etc/hostname f "},
      {"chmod 0600 /etc/hostname", "chmod 0644 /etc/hostname", "> file /etc/hostname f 600 "},
      {"ln -s /tmp /etc/leaked-link", "rm /etc/leaked-link", "> file /etc/leaked-link l 777 root root"},
      {"install -d -m 0711 /home/.qorin-restore", "rmdir /home/.qorin-restore",
       "> file /home/.qorin-restore d 711 root root"},
      {"mkdir -p /home/shop/sites && chown nobody /home/shop", "rm -rf /home/shop",
       "> file /home/shop d 755 nobody root"},
      {"mkdir -p /run/qorin && : >/run/qorin/agent.sock", "rm -rf /run/qorin",
       "> file /run/qorin/agent.sock f 644 root root 0 "},
      {"mkdir -p /var/lib/qorin-scratch", "rmdir /var/lib/qorin-scratch", "> file /var/lib/qorin-scratch d "},
      {"mkdir -p /var/backups/qorin/shop", "rm -rf /var/backups/qorin", "> file /var/backups/qorin/shop d "},
  };
  for (const Row& row : rows) {
    const std::string before = snapshot("before");
    ASSERT_EQ(out_of("{ " + row.leak + "; } >/dev/null 2>&1; echo $?"), "0\n") << row.leak;
    const std::string after = snapshot("after");
    EXPECT_NE(difference(before, after).find(row.shown), std::string::npos)
        << row.leak << "\n" << difference(before, after);
    ASSERT_EQ(out_of("{ " + row.undo + "; } >/dev/null 2>&1; echo $?"), "0\n") << row.undo;
  }
}

// What the run itself writes (the checkout, the build trees, the compiler's
// cache) is left out by the paths scripts/test passes.
TEST_F(HostSnapshot, SkippedPathsAreLeftOut) {
  const std::string before = snapshot("before");
  ASSERT_EQ(out_of("mkdir -p " + kSkipped + "/build && echo x >" + kSkipped + "/build/out; echo $?"), "0\n");
  EXPECT_EQ(difference(before, snapshot("after")), "");
}

}  // namespace
}  // namespace qorin::test
