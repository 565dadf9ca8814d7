// scripts/prepare-host on the sandbox's copy of a fresh host: what it makes,
// that a second run changes no byte, mode or owner and starts nothing, that
// the daemon then serves the areas that depend on it, and that a later run
// repairs what drifted without touching what is the agent's own.
//
// systemd is played by a hook of the systemctl stand-in that keeps each
// unit's enabled and active state in files, starting from what Debian's
// packages leave behind when their services were kept from starting: the
// stock vsftpd enabled, nothing running.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "agent/v1/accounts.grpc.pb.h"
#include "agent/v1/backup.grpc.pb.h"
#include "agent/v1/firewall.grpc.pb.h"
#include "agent/v1/monitor.grpc.pb.h"
#include "agent/v1/sites.grpc.pb.h"
#include "e2e_services/daemon.hpp"

namespace qorin::e2e {
namespace {

namespace fs = std::filesystem;
namespace v1 = agent::v1;

const std::string kStandins = "/run/qorin-standins";
const std::string kUnits = kStandins + "/units";
const std::string kCalls = kStandins + "/calls.log";
const std::string kWork = "/run/qorin-prepare-test";
constexpr std::uint32_t kPanelPort = 8443;

constexpr const char* kSystemdHook = R"(#!/bin/sh
verb=$1
for arg; do unit=$arg; done
unit=${unit%.service}
state=/run/qorin-standins/units
case "$verb" in
  is-enabled) [ -e "$state/enabled.$unit" ];;
  is-active) [ -e "$state/active.$unit" ];;
  enable) touch "$state/enabled.$unit";;
  disable) rm -f "$state/enabled.$unit";;
  start|restart|reload-or-restart) touch "$state/active.$unit";;
  stop) rm -f "$state/active.$unit";;
  *) exit 0;;
esac
)";

struct ScriptRun {
  int status;
  std::string output;
};

ScriptRun prepare_host(const std::string& env = "QORIN_PANEL_PORT=8443") {
  const std::string out = kWork + "/prepare.out";
  const int rc = sh(env + " " + QORIN_SOURCE_DIR + "/scripts/prepare-host " + agent_binary() +
                    " >" + out + " 2>&1");
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_file(out)};
}

// Every entry of the trees the script may touch: type, mode, owner, size,
// times and, for files, the bytes' digest. Equal snapshots mean nothing was
// written, moved, re-owned or re-moded, not even to the same value.
std::string snapshot() {
  const std::string trees =
      "/etc /var/backups/qorin /var/lib/qorin-scratch /var/log/qorin /home/.qorin-restore";
  const std::string out = kWork + "/snapshot";
  sh("{ find " + trees + " -xdev -printf '%p %y %m %U %G %s %T@ %C@ %l\\n';"
     " find " + trees + " -xdev -type f -exec md5sum {} +; } 2>&1 | sort >" + out);
  return read_file(out);
}

// The systemctl calls that would change a unit's state or configuration.
// The lines of `after` that `before` lacks and the other way round, marked
// "+" and "-": empty when the snapshots agree.
std::string difference(const std::string& before, const std::string& after) {
  const std::string a = kWork + "/before", b = kWork + "/after", out = kWork + "/diff";
  write_file(a, before);
  write_file(b, after);
  sh("diff " + a + " " + b + " | grep '^[<>]' | head -n 40 >" + out);
  return read_file(out);
}

std::string changing_calls() {
  const std::string out = kWork + "/changing";
  sh("grep -vP '^systemctl\tis-(enabled|active)\t' " + kCalls + " >" + out + " 2>/dev/null");
  return read_file(out);
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool unit_state(const std::string& which, const std::string& unit) {
  return fs::exists(kUnits + "/" + which + "." + unit);
}

class PrepareHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
    fs::create_directories(kWork);
    fs::create_directories(kUnits);
    write_file(kStandins + "/systemctl.hook", kSystemdHook);
    fs::permissions(kStandins + "/systemctl.hook", fs::perms(0755));
    write_file(kUnits + "/enabled.vsftpd", "");
  }
};

TEST_F(PrepareHost, PreparesOnceAndASecondRunChangesNothing) {
  const ScriptRun first = prepare_host();
  ASSERT_EQ(first.status, 0) << first.output;

  EXPECT_EQ(sh("getent group qorin-ftps >/dev/null && getent group qorin-sftp >/dev/null"), 0);
  // The roots the backup area refuses unless they are root's alone.
  EXPECT_EQ(mode_of("/var/backups/qorin"), 0700u);
  EXPECT_EQ(mode_of("/var/lib/qorin-scratch"), 0700u);
  // Start-up recovery refuses a missing staging root as not root's alone.
  EXPECT_EQ(mode_of("/home/.qorin-restore"), 0711u);
  EXPECT_EQ(mode_of("/etc/qorin/nginx/sites"), 0755u);
  EXPECT_EQ(mode_of("/etc/qorin/vsftpd"), 0755u);
  EXPECT_EQ(mode_of("/var/log/qorin"), 0750u);
  EXPECT_EQ(mode_of("/etc/qorin/firewall.nft"), 0600u);
  EXPECT_EQ(mode_of("/etc/qorin/firewall-bans.nft"), 0600u);
  EXPECT_EQ(sh("nft --check -f /etc/qorin/firewall.nft"), 0);
  EXPECT_TRUE(fs::exists("/etc/systemd/system/qorin-ftps.service"));
  EXPECT_NE(read_file("/etc/pam.d/qorin-ftps").find("ingroup qorin-ftps"), std::string::npos);
  EXPECT_EQ(sh("mkdir -p /run/sshd && sshd -t"), 0);
  EXPECT_EQ(sh("nginx -t -q"), 0);
  // The stock vsftpd would hold port 21; the services the agent drives run.
  EXPECT_FALSE(unit_state("enabled", "vsftpd"));
  for (const char* unit : {"nginx", "php8.2-fpm", "mariadb", "cron", "ssh"}) {
    EXPECT_TRUE(unit_state("enabled", unit) && unit_state("active", unit)) << unit;
  }

  const std::string before = snapshot();
  fs::remove(kCalls);
  const ScriptRun second = prepare_host();
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(second.output, "prepare-host: nothing to change\n");
  EXPECT_EQ(difference(before, snapshot()), "");
  EXPECT_EQ(changing_calls(), "");

  // The daemon serves what depends on the preparation.
  fs::remove(kCalls);
  Daemon daemon;
  ASSERT_TRUE(daemon.listening);

  auto monitor = v1::MonitorService::NewStub(daemon.channel);
  grpc::ClientContext jail_ctx;
  v1::GetSftpJailStatusResponse jail;
  ASSERT_TRUE(monitor->GetSftpJailStatus(&jail_ctx, {}, &jail).ok());
  ASSERT_TRUE(jail.has_ok()) << jail.DebugString();
  EXPECT_EQ(jail.ok().state(), 1) << jail.DebugString();

  // The seeded ruleset names sshd's port and the panel's: the same ports read
  // it, any other panel port disagrees with it.
  auto firewall = v1::FirewallService::NewStub(daemon.channel);
  auto rules = [&](std::uint32_t panel) {
    v1::ListRulesRequest req;
    req.add_ssh_ports(22);
    req.set_panel_port(panel);
    grpc::ClientContext ctx;
    v1::ListRulesResponse reply;
    EXPECT_TRUE(firewall->ListRules(&ctx, req, &reply).ok());
    return reply;
  };
  EXPECT_TRUE(rules(kPanelPort).has_ok()) << rules(kPanelPort).DebugString();
  EXPECT_TRUE(rules(kPanelPort + 1).has_error());

  auto accounts = v1::AccountsService::NewStub(daemon.channel);
  v1::CreateAccountRequest account;
  account.set_username("shop");
  grpc::ClientContext account_ctx;
  v1::CreateAccountResponse created;
  ASSERT_TRUE(accounts->CreateAccount(&account_ctx, account, &created).ok());
  ASSERT_TRUE(created.has_ok()) << created.DebugString();

  auto backups = v1::BackupService::NewStub(daemon.channel);
  v1::ListBackupsRequest list;
  list.set_account_username("shop");
  grpc::ClientContext list_ctx;
  v1::ListBackupsResponse listed;
  ASSERT_TRUE(backups->ListBackups(&list_ctx, list, &listed).ok());
  EXPECT_TRUE(listed.has_ok()) << listed.DebugString();

  // The vhost lands in the included directory: nginx -t passes with it and
  // nginx's own view of its configuration holds the site.
  auto sites = v1::SitesService::NewStub(daemon.channel);
  v1::CreateSiteRequest site;
  site.set_account_username("shop");
  site.set_domain("shop.example");
  site.set_backend_type(1);
  grpc::ClientContext site_ctx;
  v1::CreateSiteResponse made;
  ASSERT_TRUE(sites->CreateSite(&site_ctx, site, &made).ok());
  ASSERT_TRUE(made.has_ok()) << made.DebugString();
  EXPECT_EQ(sh("nginx -T 2>/dev/null | grep -q 'server_name shop.example'"), 0);
}

// Runs after the first test: a host that drifted since.
TEST_F(PrepareHost, ARerunRepairsDriftAndLeavesTheAgentsFilesAlone) {
  ASSERT_TRUE(fs::exists("/etc/qorin/firewall.nft")) << "runs after the first test";
  ASSERT_EQ(sh("chmod 0755 /var/backups/qorin"), 0);
  // An older version of the managed block, as an earlier installer left it.
  ASSERT_EQ(sh("sed -i '/^    X11Forwarding no$/d' /etc/ssh/sshd_config"), 0);
  // The ruleset is the agent's once seeded; so is an edit it made.
  ASSERT_EQ(sh("echo '# changed by the agent' >>/etc/qorin/firewall.nft"), 0);
  const std::string ruleset = read_file("/etc/qorin/firewall.nft");

  const ScriptRun rerun = prepare_host("QORIN_PANEL_PORT=9000");
  ASSERT_EQ(rerun.status, 0) << rerun.output;
  EXPECT_EQ(mode_of("/var/backups/qorin"), 0700u);
  EXPECT_EQ(read_file("/etc/qorin/firewall.nft"), ruleset);
  const std::string config = read_file("/etc/ssh/sshd_config");
  const std::string begin = "# BEGIN Qorin SFTP";
  ASSERT_NE(config.find(begin), std::string::npos);
  EXPECT_EQ(config.find(begin), config.rfind(begin)) << "the block was added a second time";
  EXPECT_NE(config.find("    X11Forwarding no\n"), std::string::npos);
  EXPECT_EQ(sh("sshd -t"), 0);
}

}  // namespace
}  // namespace qorin::e2e
