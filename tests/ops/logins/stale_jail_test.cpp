// A home swapped in while the daemon was down (a restore settled at start-up)
// leaves the account's jails on the removed directory: real bind mounts, a
// systemctl hook acting out the mount units. Inside the sandbox only.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "distro/distro.hpp"
#include "jail_sandbox.hpp"
#include "ops/logins/jail_layout.hpp"
#include "ops/logins/process_logins_host.hpp"
#include "ops/logins/rebind_account_jails.hpp"
#include "support/sandbox_guard.hpp"

namespace qorin::ops::logins {
namespace {

namespace fs = std::filesystem;
namespace jails = qorin::test::jails;

const std::string kBase = "/var/lib/qorin-sftp";

// is-active: the unit's Where is mounted; restart: mount its What there again.
const char* kHook = R"sh(#!/bin/sh
unit=/etc/systemd/system/$2
what=$(sed -n 's/^What=//p' "$unit"); where=$(sed -n 's/^Where=//p' "$unit")
case "$1" in
  is-active) mountpoint -q "$where"; exit $?;;
  restart) mountpoint -q "$where" && umount "$where"; exec mount --bind "$what" "$where";;
esac
exit 0
)sh";

JailLayout jail_of(const std::string& name) {
  const distro::DebianAdapter debian;
  return jail_layout(kBase, core::validation::AccountName::parse(name).value(),
                     debian.systemd_unit_directory());
}

// A home with `file`, and a jail whose unit file names it; mounted or not.
void furnish(const std::string& name, bool mounted) {
  const JailLayout jail = jail_of(name);
  fs::create_directories("/home/" + name);
  jails::put("/home/" + name + "/before", "before\n");
  fs::create_directories(jail.home);
  jails::put(jail.unit_path, "[Mount]\nWhat=" + jail.source + "\nWhere=" + jail.home + "\n");
  if (mounted) { ASSERT_EQ(jails::sh("mount --bind " + jail.source + " " + jail.home), 0); }
}

int restarts_of(const std::string& name) {
  const std::string calls = jails::slurp(jails::kCalls);
  const std::string needle = "systemctl\trestart\t" + jail_of(name).unit_name;
  int n = 0;
  for (auto at = calls.find(needle); at != std::string::npos; at = calls.find(needle, at + 1)) ++n;
  return n;
}

TEST(StaleJails, OnlyAJailHoldingASwappedOutHomeIsMountedAgain) {
  ASSERT_TRUE(test::in_sandbox()) << "runs only in the sandbox";
  fs::create_directories(jails::kStandins);
  jails::put(jails::kStandins + "/systemctl.hook", kHook, 0755);
  fs::create_directories("/etc/systemd/system");
  furnish("swapped", true);
  furnish("steady", true);
  furnish("idle", false);
  // The restore's swap: the staged tree renamed in, the previous home removed.
  ASSERT_EQ(jails::sh("mkdir /home/swapped.new && echo restored > /home/swapped.new/after && "
                      "mv /home/swapped /home/swapped.old && mv /home/swapped.new /home/swapped && "
                      "rm -rf /home/swapped.old"),
            0);
  ASSERT_FALSE(fs::exists(jail_of("swapped").home + "/after"));
  fs::remove(jails::kCalls);

  const distro::DebianAdapter debian;
  const ProcessLoginsHost host;
  const auto done = rebind_stale_jails(host, debian, "/home", {kBase});
  EXPECT_EQ(done.accounts, std::vector<std::string>{"swapped"});
  EXPECT_TRUE(done.failed_units.empty());
  EXPECT_EQ(jails::slurp(jail_of("swapped").home + "/after"), "restored\n");
  EXPECT_EQ(restarts_of("swapped"), 1);
  EXPECT_EQ(restarts_of("steady"), 0);
  EXPECT_EQ(restarts_of("idle"), 0);
  EXPECT_FALSE(fs::exists(jail_of("idle").home + "/before"));

  // Nothing is stale any more.
  fs::remove(jails::kCalls);
  EXPECT_TRUE(rebind_stale_jails(host, debian, "/home", {kBase}).accounts.empty());
  EXPECT_EQ(restarts_of("swapped"), 0);

  for (const char* name : {"swapped", "steady"}) jails::sh("umount " + jail_of(name).home);
}

}  // namespace
}  // namespace qorin::ops::logins
