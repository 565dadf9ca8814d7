// Runs inside the sandbox: real users, real homes, the recording stand-ins of
// systemctl and the quota tools, and this machine's own kernel files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "distro/distro.hpp"
#include "ops/monitor/monitor.hpp"
#include "support/real_tools.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qorin::ops::monitor;
using qorin::ops::accounts::QuotaEnforceability;

// Programs run by the host get a cleared environment, so the stand-ins they
// start always answer from the default directory.
const std::string kStandins = "/run/qorin-standins";
const qorin::distro::DebianAdapter kDebian;
// The real host in place of a mock: readings start actual processes and open actual files. The
// tests replace programs, edit /etc and mount file systems, so they need root and share one
// machine state.
const ProcessMonitorHost kHost;

void put(const std::string& path, const std::string& body) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
}

using ::qorin::test::tools::sh;
using ::qorin::test::tools::slurp;

void reset_standins() {
  fs::remove_all(kStandins);
  fs::create_directories(kStandins);
  for (const char* tool : {"/usr/bin/systemctl", "/usr/sbin/quotaon"}) {
    // Removes the link or a script put in its place, and does nothing when the path is absent;
    // create_symlink would throw if something were still there.
    fs::remove(tool);
    fs::create_symlink("/usr/local/sbin/qorin-recording-standin", tool);
  }
}

std::string props(const std::string& load, const std::string& active, const std::string& sub,
                  const std::string& triggered = "") {
  return "LoadState=" + load + "\nActiveState=" + active + "\nSubState=" + sub +
         "\nTriggeredBy=" + triggered + "\n";
}

TEST(ServiceStatusesThroughSystemctl, OneAnswerForEveryUnit) {
  struct Case {
    const char* name;
    std::string out;
    ServiceState state;
    std::string detail;
  };
  const Case cases[] = {
      {"active", props("loaded", "active", "running"), ServiceState::Running, "active (running)"},
      {"failed", props("loaded", "failed", "failed"), ServiceState::Stopped, "failed (failed)"},
      {"inactive", props("loaded", "inactive", "dead"), ServiceState::Stopped, "inactive (dead)"},
      {"not-found", props("not-found", "inactive", "dead"), ServiceState::Indeterminate,
       "the unit is not installed on this host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_standins();
    put(kStandins + "/systemctl.out", c.out);
    auto r = get_service_statuses(kHost, kDebian);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_EQ(r->size(), 4u);
    const char* units[] = {"nginx", "mariadb", "cron", "ssh"};
    std::string want_calls;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ((*r)[i], (ServiceStatus{units[i], c.state, c.detail}));
      // One log line per call, with tabs between the arguments; comparing the whole log later
      // fixes the number and order of calls.
      want_calls += std::string("systemctl\tshow\t--property=LoadState\t--property=ActiveState\t") +
                    "--property=SubState\t--property=TriggeredBy\t--\t" + units[i] + "\n";
    }
    EXPECT_EQ(slurp(kStandins + "/calls.log"), want_calls);
  }
}

TEST(ServiceStatusesThroughSystemctl, SocketActivatedSsh) {
  reset_standins();
  // A service manager that answers per unit, for the socket's own question.
  fs::remove("/usr/bin/systemctl");
  // The script takes its last argument as the unit. The directory is written into its text because
  // the environment is cleared, and it uses just bash builtins, so it needs no PATH. The socket's
  // answer has no TriggeredBy line.
  put("/usr/bin/systemctl",
      "#!/bin/bash\n"
      "dir=" + kStandins + "\n"
      "printf '%s\\n' \"${@: -1}\" >> \"$dir/units.log\"\n"
      "case \"${@: -1}\" in\n"
      "  ssh) printf 'LoadState=loaded\\nActiveState=inactive\\nSubState=dead\\n"
      "TriggeredBy=ssh.socket\\n' ;;\n"
      "  ssh.socket) printf 'LoadState=loaded\\nActiveState=active\\nSubState=listening\\n' ;;\n"
      "  *) printf 'LoadState=loaded\\nActiveState=active\\nSubState=running\\n' ;;\n"
      "esac\n");
  // The newly written file has no execute permission until this is set.
  fs::permissions("/usr/bin/systemctl", fs::perms(0755));
  auto r = get_service_statuses(kHost, kDebian);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ((*r)[3], (ServiceStatus{"ssh", ServiceState::Indeterminate,
                                    "not yet started; ssh.socket is listening for it"}));
  EXPECT_EQ(slurp(kStandins + "/units.log"), "nginx\nmariadb\ncron\nssh\nssh.socket\n");
}

TEST(ServiceStatusesThroughSystemctl, Failures) {
  reset_standins();
  put(kStandins + "/systemctl.out", props("loaded", "active", "running"));
  // The output says active and running, but the exit status 1 has to win.
  put(kStandins + "/systemctl.rc", "1\n");
  auto refused = get_service_statuses(kHost, kDebian);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "the service manager could not be asked about a unit (status 1)");

  // No service manager on this host at all.
  reset_standins();
  fs::remove("/usr/bin/systemctl");
  auto missing = get_service_statuses(kHost, kDebian);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), MonitorError::service_manager(-1));
  reset_standins();
}

// Creates `depth` nested directories named "n" below `dir` without ever
// building a long path, and a file of `bytes` bytes at the bottom.
void nest(const std::string& dir, int depth, std::size_t bytes) {
  // Each level is made relative to an open descriptor. At 10,000 levels the full path would be
  // over 20,000 characters, far past Linux's PATH_MAX of 4096.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "n", 0755), 0) << i;
    int next = ::openat(fd, "n", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << i;
    fd = next;
  }
  int f = ::openat(fd, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0);
  std::string body(bytes, 'x');
  ASSERT_EQ(::write(f, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  ::close(f);
  ::close(fd);
}

TEST(AccountsDiskUsageInSandbox, HostileHomesAreMeasuredWithoutLeavingThem) {
  // An empty skeleton directory keeps useradd from copying default files into the homes, so the
  // byte totals below are exact.
  sh("mkdir -p /tmp/emptyskel");
  for (const char* user : {"alice", "bob", "carol", "dave"}) {
    sh(std::string("useradd -m -k /tmp/emptyskel -s /usr/sbin/nologin ") + user);
  }
  // A user with 5000 bytes outside /home: it must not be listed, and its file is the target of
  // alice's link.
  sh("useradd -r -m -d /srv/svc -s /usr/sbin/nologin svc");
  put("/srv/svc/big", std::string(5000, 's'));

  // alice: 100 bytes, a link to "/", a link to a file outside, a FIFO, and a
  // nest 10,000 levels deep with 7 bytes at its bottom.
  put("/home/alice/a.txt", std::string(100, 'a'));
  fs::create_directory_symlink("/", "/home/alice/root");
  fs::create_symlink("/srv/svc/big", "/home/alice/big");
  // Opening a FIFO for reading normally blocks until a writer appears, so the walk has to get past
  // it without waiting.
  ASSERT_EQ(::mkfifo("/home/alice/pipe", 0600), 0);
  nest("/home/alice", 10000, 7);
  // bob: 1000 + 24 bytes, and a link into alice's home.
  put("/home/bob/b.bin", std::string(1000, 'b'));
  fs::create_directory("/home/bob/sub");
  put("/home/bob/sub/c", std::string(24, 'c'));
  // Following this link would add alice's 107 bytes to bob's 1024.
  fs::create_directory_symlink("/home/alice", "/home/bob/alice");
  // carol: nothing. dave: his home is gone.
  fs::remove_all("/home/dave");

  auto r = get_accounts_disk_usage(kHost, kDebian);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  std::map<std::string, std::uint64_t> got;
  std::vector<std::string> order;
  for (const auto& u : *r) {
    got[u.account.str()] = u.bytes;
    order.push_back(u.account.str());
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(got.count("svc"), 0u);
  EXPECT_EQ(got.count("root"), 0u);
  // 100 bytes in a.txt plus 7 at the bottom of the nest; links, the FIFO and the directories
  // themselves add nothing.
  EXPECT_EQ(got["alice"], 107u);
  EXPECT_EQ(got["bob"], 1024u);
  EXPECT_EQ(got["carol"], 0u);
  // The account is still in the password database, so a missing home measures 0 and does not fail
  // the reading.
  EXPECT_EQ(got["dave"], 0u);
}

TEST(QuotaEnforceabilityInSandbox, ThroughTheQuotaTool) {
  reset_standins();
  // This kernel has no quota support: quotaon prints nothing.
  auto none = get_quota_enforceability(kHost, kDebian);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->enforceability, QuotaEnforceability::NotConfigured);
  EXPECT_EQ(slurp(kStandins + "/calls.log"), "quotaon\t-p\t/home\n");

  // The group line comes first and says off; the user line after it must still be found. Exit
  // status 1 is accepted here, unlike for systemctl.
  put(kStandins + "/quotaon.out",
      "group quota on /home (/dev/sdb1) is off\nuser quota on /home (/dev/sdb1) is on\n");
  put(kStandins + "/quotaon.rc", "1\n");
  auto on = get_quota_enforceability(kHost, kDebian);
  ASSERT_TRUE(on.has_value());
  EXPECT_EQ(on->enforceability, QuotaEnforceability::Enabled);

  fs::remove("/usr/sbin/quotaon");
  auto missing = get_quota_enforceability(kHost, kDebian);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), MonitorError::service_manager(-1));
  reset_standins();
}

// Mount points and GECOS fields are chosen by hosting users (a FUSE mount in
// a home, chfn); a byte that is not UTF-8 there must not blind the readings.
TEST(ReadingsInSandbox, UserChosenBytesDoNotFailTheReadings) {
  const std::string mnt = "/tmp/fuse-\xFF\xFE";
  fs::create_directories(mnt);
  // A home root mounted with usrquota where this kernel's tmpfs knows the
  // option; the reading must still see it past the stray bytes.
  const bool usrquota = std::system("mount -t tmpfs -o usrquota none /home 2>/dev/null") == 0;
  // Either way a fresh tmpfs covers /home, hiding the homes below it until it is unmounted.
  if (!usrquota) sh("mount -t tmpfs none /home");
  sh("mount -t tmpfs none '" + mnt + "'");
  // Makes sure the kernel shows the bytes raw; were they escaped, the reading would not be put to
  // the test.
  ASSERT_NE(slurp("/proc/mounts").find("\xFF\xFE"), std::string::npos);
  reset_standins();
  auto quota = get_quota_enforceability(kHost, kDebian);
  // Unmounted before the assertions, because a failed ASSERT leaves the test at once and would
  // keep /home covered.
  sh("umount '" + mnt + "'");
  sh("umount /home");
  ASSERT_TRUE(quota.has_value()) << quota.error().to_string();
  EXPECT_EQ(quota->enforceability, usrquota ? QuotaEnforceability::MountOptionOnly
                                            : QuotaEnforceability::NotConfigured);

  // With -M no home is created and no skeleton copied, so the 5 bytes written next are all there
  // is to measure.
  sh("useradd -M -d /home/erin -s /usr/sbin/nologin erin");
  sh("mkdir -p /home/erin && printf 12345 > /home/erin/f");
  // Fills erin's empty GECOS field with Caf and the single byte E9, which is not valid UTF-8
  // there. sed succeeds even if nothing matched, so the next line checks the result.
  sh("sed -i 's/^erin:x:\\([0-9]*\\):\\([0-9]*\\)::/erin:x:\\1:\\2:Caf\\xe9:/' /etc/passwd");
  ASSERT_NE(slurp("/etc/passwd").find("Caf\xE9"), std::string::npos);
  auto usage = get_accounts_disk_usage(kHost, kDebian);
  sh("userdel erin && rm -rf /home/erin");
  ASSERT_TRUE(usage.has_value()) << usage.error().to_string();
  std::map<std::string, std::uint64_t> got;
  for (const auto& u : *usage) got[u.account.str()] = u.bytes;
  EXPECT_EQ(got["erin"], 5u);
}

TEST(ReadingsInSandbox, SftpBlockAndFingerprintOnThisMachine) {
  // A missing sshd configuration is an error, while a missing machine-id further down is a normal
  // empty value.
  fs::remove("/etc/ssh/sshd_config");
  auto no_config = get_sftp_jail_status(kHost, kDebian);
  ASSERT_FALSE(no_config.has_value());
  EXPECT_EQ(no_config.error().to_string(), "the sshd configuration could not be read");

  fs::create_directories("/etc/ssh");
  // Mixed-case keywords, with all four directives between the markers; the Port line stands
  // outside the block and must not matter.
  put("/etc/ssh/sshd_config",
      "Port 22\n" + std::string(SftpJailStatus::kBeginMarker) +
          "\nMatch Group qorin-sftp\n  ChrootDirectory %h\n  ForceCommand internal-sftp\n"
          "  AllowTcpForwarding no\n  X11Forwarding no\n" +
          std::string(SftpJailStatus::kEndMarker) + "\n");
  auto ready = get_sftp_jail_status(kHost, kDebian);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->state(), SftpJailStatus::State::Ready);

  // The sandbox's network namespace has no default route.
  fs::remove("/etc/machine-id");
  put("/etc/machine-id", "  5f0c2a7e9d8b4c1a\n");
  auto inputs = get_server_fingerprint_inputs(kHost, kDebian);
  ASSERT_TRUE(inputs.has_value());
  EXPECT_EQ(inputs->machine_id.value, std::optional<std::string>("5f0c2a7e9d8b4c1a"));
  EXPECT_EQ(inputs->primary_interface.value, std::nullopt);

  fs::remove("/etc/machine-id");
  auto absent = get_server_fingerprint_inputs(kHost, kDebian);
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->machine_id.value, std::nullopt);

  // A directory under this name exists but cannot be read as a file, so it counts as a failure and
  // not as absence. Taking away read permission would not normally stop root.
  fs::create_directory("/etc/machine-id");
  auto broken = get_server_fingerprint_inputs(kHost, kDebian);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().to_string(), "the host's machine-id could not be read");
  fs::remove("/etc/machine-id");
}

TEST(ReadingsInSandbox, PasswordDatabaseUnreadable) {
  fs::copy_file("/etc/passwd", "/tmp/passwd.saved", fs::copy_options::overwrite_existing);
  fs::remove("/etc/passwd");
  auto r = get_accounts_disk_usage(kHost, kDebian);
  // Restored before the assertions, so that a failure here does not leave the machine without its
  // users. This copy refuses to overwrite, which works because the file was just removed.
  fs::copy_file("/tmp/passwd.saved", "/etc/passwd");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "the password database could not be read");
}

}  // namespace
