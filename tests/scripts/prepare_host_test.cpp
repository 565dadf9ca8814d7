// scripts/prepare-host on the sandbox's copy of a fresh host: what it makes,
// that a second run changes no byte, mode or owner and starts nothing, that
// the daemon then serves the areas that depend on it, and that a later run
// repairs what drifted without touching what is the agent's own.
//
// systemd is played by a hook of the systemctl stand-in that keeps each
// unit's enabled and active state in files, starting from what Debian's
// packages leave behind when their services were kept from starting: the
// stock vsftpd enabled, nothing running; /run/systemd/system, made here,
// says that systemd runs, as it does on a booted host. A host that lacks
// what the script needs is refused before the first change.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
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

// What scripts/test compares around a run: /etc, the agent's trees, /home,
// users and groups.
std::string host_snapshot() {
  const std::string out = kWork + "/host-snapshot";
  sh(std::string(QORIN_SOURCE_DIR) + "/scripts/host-snapshot " + kWork + " >" + out);
  return read_file(out);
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
    fs::create_directories("/run/systemd/system");
  }
};

// Each host the script cannot prepare, made from the sandbox's one by a
// change that is undone afterwards: one line names what is missing, and no
// file, user, group or unit was touched.
TEST_F(PrepareHost, RefusesAHostItCannotPrepareBeforeAnyChange) {
  struct Row {
    std::string what;
    std::string make;  // shell lines that make the host lack it
    std::string undo;
    std::string run_as;  // a prefix of the script's command line
    std::string line;
  };
  const std::string saved = kWork + "/os-release";
  const Row rows[] = {
      {"no systemd as PID 1", "rmdir /run/systemd/system", "mkdir -p /run/systemd/system", "",
       "prepare-host: refused, nothing changed: needs systemd running as PID 1 (this host was not "
       "booted with it)\n"},
      {"Debian 11", "mv /etc/os-release " + saved +
           " && printf 'PRETTY_NAME=\"Debian GNU/Linux 11 (bullseye)\"\\nID=debian\\n"
           "VERSION_ID=\"11\"\\n' >/etc/os-release",
       "mv -f " + saved + " /etc/os-release", "",
       "prepare-host: refused, nothing changed: needs Debian 12 (this is Debian GNU/Linux 11 "
       "(bullseye))\n"},
      {"another distribution", "mv /etc/os-release " + saved +
           " && printf 'ID=fedora\\nVERSION_ID=12\\n' >/etc/os-release",
       "mv -f " + saved + " /etc/os-release", "",
       "prepare-host: refused, nothing changed: needs Debian 12 (this is fedora 12)\n"},
      {"not root", "", "", "setpriv --reuid=65534 --regid=65534 --clear-groups",
       "prepare-host: refused, nothing changed: needs root\n"},
      {"the service programs", "", "", "PATH=/usr/bin:/bin",
       "prepare-host: refused, nothing changed: needs the programs nginx nft sshd vsftpd "
       "php-fpm8.2 mariadbd cron (scripts/deps installs them)\n"},
      {"two at once", "rmdir /run/systemd/system", "mkdir -p /run/systemd/system",
       "setpriv --reuid=65534 --regid=65534 --clear-groups",
       "prepare-host: refused, nothing changed: needs root; systemd running as PID 1 (this host was "
       "not booted with it)\n"},
  };
  // Some rows run the script as another user, who may not enter the
  // checkout at all (a clone in root's 0700 home): the script and the agent
  // it is given are run from copies every user may read.
  const std::string copies = kWork + "/readable";
  fs::create_directories(copies);
  fs::permissions(copies, fs::perms(0755));
  const std::string script = copies + "/prepare-host";
  const std::string agent = copies + "/qorin-agent";
  fs::copy_file(std::string(QORIN_SOURCE_DIR) + "/scripts/prepare-host", script,
                fs::copy_options::overwrite_existing);
  fs::copy_file(agent_binary(), agent, fs::copy_options::overwrite_existing);
  for (const auto& file : {script, agent}) fs::permissions(file, fs::perms(0755));
  for (const Row& row : rows) {
    if (!row.make.empty()) { ASSERT_EQ(sh(row.make), 0) << row.what; }
    fs::remove(kCalls);
    const std::string before = host_snapshot();
    const std::string out = kWork + "/refused.out";
    const int rc = sh("cd / && " + row.run_as + " " + script + " " + agent + " >" + out + " 2>&1");
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << row.what;
    EXPECT_EQ(read_file(out), row.line) << row.what;
    EXPECT_EQ(difference(before, host_snapshot()), "") << row.what;
    EXPECT_FALSE(fs::exists(kCalls)) << row.what << ": " << read_file(kCalls);
    if (!row.undo.empty()) { ASSERT_EQ(sh(row.undo), 0) << row.what; }
  }
}

// scripts/run on a host prepare-host would refuse stops on that refusal
// before it installs or builds anything: its deps and build steps, here
// stand-ins that record a call, are never reached.
TEST_F(PrepareHost, RunRefusesAnUnfitHostBeforeInstallingOrBuilding) {
  const std::string checkout = kWork + "/checkout";
  fs::remove_all(checkout);
  fs::create_directories(checkout + "/scripts");
  for (const char* script : {"run", "prepare-host"}) {
    fs::copy_file(std::string(QORIN_SOURCE_DIR) + "/scripts/" + script, checkout + "/scripts/" + script);
  }
  const std::string calls = kWork + "/run-steps.log";
  fs::remove(calls);
  for (const char* step : {"deps", "build"}) {
    write_file(checkout + "/scripts/" + step,
               std::string("#!/bin/sh\necho ") + step + " >>" + calls + "\n");
    fs::permissions(checkout + "/scripts/" + step, fs::perms(0755));
  }
  ASSERT_EQ(sh("rmdir /run/systemd/system"), 0);
  const std::string out = kWork + "/run.out";
  const int rc = sh(checkout + "/scripts/run >" + out + " 2>&1");
  ASSERT_EQ(sh("mkdir -p /run/systemd/system"), 0);
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1);
  EXPECT_EQ(read_file(out),
            "prepare-host: refused, nothing changed: needs systemd running as PID 1 (this host was not "
            "booted with it)\n");
  EXPECT_FALSE(fs::exists(calls)) << read_file(calls);
  EXPECT_FALSE(fs::exists(checkout + "/build"));
}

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
  // The include the nginx tests load is the one installed.
  EXPECT_EQ(read_file("/etc/nginx/conf.d/qorin.conf"),
            read_file(std::string(QORIN_SOURCE_DIR) + "/scripts/host-files/nginx-qorin.conf"));
  // Old generations held by slow clients close after a bound: the directive
  // is in nginx's main context, where nginx reads it.
  EXPECT_EQ(read_file("/etc/nginx/modules-enabled/qorin-main.conf"),
            read_file(std::string(QORIN_SOURCE_DIR) + "/scripts/host-files/nginx-qorin-main.conf"));
  EXPECT_EQ(sh("nginx -T 2>/dev/null | grep -qx 'worker_shutdown_timeout 60s;'"), 0);
  EXPECT_TRUE(unit_state("enabled", "qorin-firewall"));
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

// Runs after the first test. The boot path is the firewall unit's commands,
// run by hand in this private network namespace: after `nft flush ruleset`
// they bring back the agent's ruleset as the file holds it and an empty ban
// table; run again (a restart of the unit), they keep a ban added since.
TEST_F(PrepareHost, TheBootPathBringsTheFirewallBack) {
  const std::string unit = "/etc/systemd/system/qorin-firewall.service";
  ASSERT_TRUE(fs::exists(unit)) << "runs after the first test";
  ASSERT_TRUE(unit_state("enabled", "qorin-firewall"));
  // systemd would load the unit as written: known keys, programs that exist.
  const std::string verified = kWork + "/verify.out";
  EXPECT_EQ(sh("systemd-analyze verify " + unit + " >" + verified + " 2>&1"), 0) << read_file(verified);
  EXPECT_EQ(read_file(verified), "");
  const std::string boot = kWork + "/boot.sh";
  ASSERT_EQ(sh("sed -n 's/^ExecStart=//p' " + unit + " >" + boot), 0);
  ASSERT_EQ(sh("grep -q nft " + boot), 0) << read_file(boot);

  // The ruleset as the file declares it, listed by nft itself.
  ASSERT_EQ(sh("nft flush ruleset && nft -f /etc/qorin/firewall.nft"), 0);
  const std::string listed = kWork + "/listed";
  ASSERT_EQ(sh("nft list table inet qorin >" + listed), 0);
  const std::string wanted = read_file(listed);
  ASSERT_NE(wanted.find("tcp dport 8443 accept"), std::string::npos) << wanted;

  ASSERT_EQ(sh("nft flush ruleset"), 0);
  ASSERT_EQ(sh("sh -e " + boot), 0) << read_file(boot);
  ASSERT_EQ(sh("nft list table inet qorin >" + listed), 0);
  EXPECT_EQ(read_file(listed), wanted);
  const std::string bans = kWork + "/bans";
  ASSERT_EQ(sh("nft list table inet qorin_bans >" + bans), 0);
  EXPECT_NE(read_file(bans).find("set banned_v4"), std::string::npos) << read_file(bans);
  EXPECT_EQ(read_file(bans).find("elements"), std::string::npos) << read_file(bans);

  ASSERT_EQ(sh("nft add element inet qorin_bans banned_v4 '{ 192.0.2.7 }'"), 0);
  ASSERT_EQ(sh("sh -e " + boot), 0);
  ASSERT_EQ(sh("nft list table inet qorin_bans >" + bans), 0);
  EXPECT_NE(read_file(bans).find("192.0.2.7"), std::string::npos) << read_file(bans);
  ASSERT_EQ(sh("nft list table inet qorin >" + listed), 0);
  EXPECT_EQ(read_file(listed), wanted);
  sh("nft flush ruleset");
}

// Runs after the first test. A host whose nginx.conf sets a directive of
// one of the files itself refuses that file (a duplicate directive): the
// run stops and what it found is back, byte for byte (an older file, or
// none), so nginx still loads.
TEST_F(PrepareHost, AFileNginxRefusesIsPutBack) {
  const struct {
    const char* name;
    std::string file;
    std::optional<std::string> older;  // nothing: the file was not there
    std::string sed;                   // makes nginx.conf set the directive itself
  } cases[] = {
      {"the http include", "/etc/nginx/conf.d/qorin.conf", "include /etc/qorin/nginx/sites/*.conf;\n",
       "s/^http {$/http {\\n\\tserver_names_hash_bucket_size 128;/"},
      {"the main-context file", "/etc/nginx/modules-enabled/qorin-main.conf", std::nullopt,
       "s/^events {$/worker_shutdown_timeout 10s;\\nevents {/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::exists(c.file)) << "runs after the first test";
    if (c.older) {
      write_file(c.file, *c.older);
    } else {
      fs::remove(c.file);
    }
    ASSERT_EQ(sh("cp -p /etc/nginx/nginx.conf " + kWork + "/nginx.conf && sed -i '" + c.sed +
                 "' /etc/nginx/nginx.conf && ! cmp -s /etc/nginx/nginx.conf " + kWork +
                 "/nginx.conf && nginx -t -q"),
              0);

    const ScriptRun run = prepare_host();
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("prepare-host: nginx -t refused " + c.file + ", which is back as it was"),
              std::string::npos)
        << run.output;
    if (c.older) {
      EXPECT_EQ(read_file(c.file), *c.older);
    } else {
      EXPECT_FALSE(fs::exists(c.file));
    }
    EXPECT_NE(sh("ls -a /etc/nginx | grep -q 'prepare-'"), 0) << "a copy was left behind";
    EXPECT_EQ(sh("nginx -t -q"), 0);
    ASSERT_EQ(sh("cp -p " + kWork + "/nginx.conf /etc/nginx/nginx.conf"), 0);
    // The next run installs it again.
    const ScriptRun again = prepare_host();
    EXPECT_EQ(again.status, 0) << again.output;
  }
}

}  // namespace
}  // namespace qorin::e2e
