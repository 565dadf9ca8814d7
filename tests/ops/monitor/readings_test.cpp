// The readings other than the metrics, each against a fake host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "distro/distro.hpp"
#include "fake_host.hpp"
#include "ops/monitor/monitor.hpp"

namespace {

using namespace qorin::ops::monitor;
using qorin::core::Err;
using qorin::distro::DebianAdapter;
using qorin::distro::RhelAdapter;
using qorin::ops::accounts::QuotaEnforceability;
using qorin::ops::monitor::testing::MockMonitorHost;
using qorin::ops::monitor::testing::outcome;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

const DebianAdapter kDebian;
const RhelAdapter kRhel;

// ---- service statuses ----

struct Answer {
  // Status defaults to 0, so a row such as {"ssh", {props(...)}} describes a successful run; a
  // second value is needed just for other exit codes.
  std::string out;
  int status = 0;
};

// Builds the four lines the queried properties print. The TriggeredBy line stays even when nothing
// triggers the unit, then with an empty value. Several triggers go into one argument, separated by
// spaces.
std::string props(const std::string& load, const std::string& active, const std::string& sub,
                  const std::string& triggered = "") {
  return "LoadState=" + load + "\nActiveState=" + active + "\nSubState=" + sub +
         "\nTriggeredBy=" + triggered + "\n";
}

// A service manager answering per unit; every call is recorded.
class FakeSystemctl {
 public:
  // The default action keeps a pointer to this object, so the fake must stay alive and at its
  // address for as long as the host is called. ON_CALL sets no limit on the number of calls; tests
  // compare the recorded list instead.
  explicit FakeSystemctl(NiceMock<MockMonitorHost>& host) {
    ON_CALL(host, run(_, _)).WillByDefault([this](const std::string& program,
                                                  const std::vector<std::string>& args)
                                               -> MonitorResult<qorin::core::process::CommandOutcome> {
      EXPECT_EQ(program, "/usr/bin/systemctl");
      // The fixed part of the command line; the unit is the one argument after it. The closing
      // "--" ends the options, so a unit name starting with a dash would still be taken as a name.
      const std::vector<std::string> head = {"show", "--property=LoadState",
                                             "--property=ActiveState", "--property=SubState",
                                             "--property=TriggeredBy", "--"};
      EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1), head);
      asked.push_back(args.back());
      // An error from the host itself, in contrast to a program that ran and exited non-zero. The
      // -1 cannot be mistaken for an exit status, which runs from 0 to 255.
      if (missing) return Err{MonitorError::service_manager(-1)};
      auto it = answers.find(args.back());
      // Units without an entry are healthy, so a row lists just the units that differ.
      if (it == answers.end()) return outcome(props("loaded", "active", "running"));
      return outcome(it->second.out, it->second.status);
    });
  }
  // Read through the captured pointer at call time, which is why tests may fill the map and set
  // the flag after construction.
  std::map<std::string, Answer> answers;
  std::vector<std::string> asked;
  bool missing = false;
};

TEST(ServiceStatuses, Table) {
  struct Case {
    const char* name;
    std::map<std::string, Answer> answers;
    ServiceState ssh_state;
    std::string ssh_detail;
    std::vector<std::string> asked;
  };
  const std::vector<std::string> units = {"nginx", "mariadb", "cron", "ssh"};
  // For an inactive unit the sockets in TriggeredBy are asked in turn until one is active. With
  // "a.socket b.socket c.socket", a.socket answers failed and b.socket active, so the state
  // becomes Indeterminate, the detail names b.socket and c.socket is not asked. The answer for
  // b.socket leaves LoadState and SubState empty, so ActiveState alone must decide. If no socket
  // is active, ssh stays Stopped. The plain details join active state and sub state, which gives "
  // ()" when nothing was printed.
  const Case cases[] = {
      {"active", {}, ServiceState::Running, "active (running)", units},
      {"reloading", {{"ssh", {props("loaded", "reloading", "reload")}}}, ServiceState::Running,
       "reloading (reload)", units},
      {"failed", {{"ssh", {props("loaded", "failed", "failed")}}}, ServiceState::Stopped,
       "failed (failed)", units},
      {"inactive, nothing triggers it", {{"ssh", {props("loaded", "inactive", "dead")}}},
       ServiceState::Stopped, "inactive (dead)", units},
      {"inactive behind an active socket",
       {{"ssh", {props("loaded", "inactive", "dead", "ssh.socket")}},
        {"ssh.socket", {props("loaded", "active", "listening")}}},
       ServiceState::Indeterminate, "not yet started; ssh.socket is listening for it",
       {"nginx", "mariadb", "cron", "ssh", "ssh.socket"}},
      {"inactive behind an inactive socket",
       {{"ssh", {props("loaded", "inactive", "dead", "ssh.socket")}},
        {"ssh.socket", {props("loaded", "inactive", "dead")}}},
       ServiceState::Stopped, "inactive (dead)", {"nginx", "mariadb", "cron", "ssh", "ssh.socket"}},
      {"second socket decides",
       {{"ssh", {props("loaded", "inactive", "dead", "a.socket b.socket c.socket")}},
        {"a.socket", {props("loaded", "failed", "failed")}},
        {"b.socket", {props("", "active", "")}}},
       ServiceState::Indeterminate, "not yet started; b.socket is listening for it",
       {"nginx", "mariadb", "cron", "ssh", "a.socket", "b.socket"}},
      {"a timer is never asked about",
       {{"ssh", {props("loaded", "inactive", "dead", "ssh-check.timer")}}}, ServiceState::Stopped,
       "inactive (dead)", units},
      {"failed unit's sockets are not asked about",
       {{"ssh", {props("loaded", "failed", "exit-code", "ssh.socket")}}}, ServiceState::Stopped,
       "failed (exit-code)", units},
      {"not installed", {{"ssh", {props("not-found", "inactive", "dead")}}},
       ServiceState::Indeterminate, "the unit is not installed on this host", units},
      {"activating", {{"ssh", {props("loaded", "activating", "start")}}},
       ServiceState::Indeterminate, "activating (start)", units},
      {"deactivating", {{"ssh", {props("loaded", "deactivating", "stop")}}},
       ServiceState::Indeterminate, "deactivating (stop)", units},
      {"nothing printed", {{"ssh", {""}}}, ServiceState::Indeterminate, " ()", units},
      {"unknown state, case matters", {{"ssh", {props("loaded", "Active", "running")}}},
       ServiceState::Indeterminate, "Active (running)", units},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NiceMock<MockMonitorHost> host;
    FakeSystemctl systemctl(host);
    systemctl.answers = c.answers;
    auto r = get_service_statuses(host, kDebian);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_EQ(r->size(), 4u);
    EXPECT_EQ((*r)[0], (ServiceStatus{"nginx", ServiceState::Running, "active (running)"}));
    EXPECT_EQ((*r)[3], (ServiceStatus{"ssh", c.ssh_state, c.ssh_detail}));
    // Whole-list equality also catches an extra query, for instance one for a timer.
    EXPECT_EQ(systemctl.asked, c.asked);
  }
}

TEST(ServiceStatuses, MissingDatabaseLeavesTheOthers) {
  NiceMock<MockMonitorHost> host;
  FakeSystemctl systemctl(host);
  // Differs from the usual four lines: an Id line comes first, and SubState and TriggeredBy are
  // absent. Properties have to be found by name and not by position, and not-found has to settle
  // the result without the absent ones.
  systemctl.answers["mariadb"] = {"Id=mariadb.service\nLoadState=not-found\nActiveState=inactive\n"};
  auto r = get_service_statuses(host, kDebian);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[1], (ServiceStatus{"mariadb", ServiceState::Indeterminate,
                                    "the unit is not installed on this host"}));
  // Units after the missing one are still asked about: not-found is a state of one unit, not a
  // failure of the reading.
  EXPECT_EQ((*r)[2].state, ServiceState::Running);
  EXPECT_EQ((*r)[3].state, ServiceState::Running);
}

TEST(ServiceStatuses, RhelUnits) {
  NiceMock<MockMonitorHost> host;
  FakeSystemctl systemctl(host);
  auto r = get_service_statuses(host, kRhel);
  ASSERT_TRUE(r.has_value());
  // Two names differ from Debian's, crond for cron and sshd for ssh, while the order of the
  // services is the same.
  EXPECT_EQ(systemctl.asked, (std::vector<std::string>{"nginx", "mariadb", "crond", "sshd"}));
  EXPECT_EQ((*r)[2].unit, "crond");
}

TEST(ServiceStatuses, FailuresEndTheWholeReading) {
  struct Case {
    const char* name;
    std::map<std::string, Answer> answers;
    bool missing;
    int status;
  };
  // One failed query discards the answers already collected. In the first row nginx and mariadb
  // have answered well before cron exits with 1, and cron's own output looks usable, yet the
  // caller gets just the error. In the socket row the four units succeed and the follow-up query
  // for ssh.socket exits with 3, which ends the reading the same way.
  const Case cases[] = {
      {"status 1 for one unit", {{"cron", {"LoadState=loaded\n", 1}}}, false, 1},
      {"status 4 for the first unit", {{"nginx", {"", 4}}}, false, 4},
      {"socket query fails",
       {{"ssh", {props("loaded", "inactive", "dead", "ssh.socket")}}, {"ssh.socket", {"", 3}}}, false,
       3},
      {"tool missing", {}, true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NiceMock<MockMonitorHost> host;
    FakeSystemctl systemctl(host);
    systemctl.answers = c.answers;
    systemctl.missing = c.missing;
    auto r = get_service_statuses(host, kDebian);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), MonitorError::service_manager(c.status));
  }
}

// ---- disk usage ----

TEST(HostingHome, Table) {
  struct Case {
    const char* home;
    bool want;
  };
  // The path is compared by its components, after empty ones and "." are dropped: "/home//shop"
  // and "/./home/shop/." both reduce to home, shop. What remains must be exactly those two names,
  // in that case, below a leading slash. A ".." is refused even where it would lead back to the
  // same place, as in "/home/shop/../shop".
  const Case cases[] = {
      {"/home/shop", true},      {"/home/shop/", true},       {"/home//shop", true},
      {"/home/./shop", true},    {"//home/shop", true},       {"/./home/shop/.", true},
      {"/home/shop/../shop", false}, {"/srv/shop", false},    {"home/shop", false},
      {"/home", false},          {"/home/shop/www", false},   {"/home/shopx", false},
      {"/home/../home/shop", false}, {"", false},             {"/Home/shop", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    EXPECT_EQ(is_hosting_home(c.home, "shop"), c.want);
  }
}

// Checks who is listed from a mixed password database, in what order, and which paths are
// measured. Shop and web-1 have a matching home and a group of their own, so it is the form of
// their names that keeps them out. The alpha line ends after the home field, without a shell, and
// is still accepted.
TEST(AccountsDiskUsage, KeepsHostingAccountsSortedFirstEntryWins) {
  NiceMock<MockMonitorHost> host;
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/bash\n"
      "www-data:x:33:33:www-data:/var/www:/usr/sbin/nologin\n"
      "zed:x:1003:1003::/home/zed:/usr/sbin/nologin\n"
      "shop:x:1001:1001::/home/shop/:/usr/sbin/nologin\n"
      "Shop:x:1004:1004::/home/Shop:/usr/sbin/nologin\n"
      "web-1:x:1005:1005::/home/web-1:/usr/sbin/nologin\n"
      "srv:x:1006:1006::/srv/srv:/usr/sbin/nologin\n"
      "alpha:x:1002:1002::/home//alpha\n"
      "shop:x:1007:1007::/home/shop:/bin/bash\n"
      "broken:x:abc:1::/home/broken:/bin/sh\n";
  const std::string group =
      "root:x:0:\nwww-data:x:33:\nzed:x:1003:\nshop:x:1001:\nShop:x:1004:\nweb-1:x:1005:\n"
      "srv:x:1006:\nalpha:x:1002:\n";
  EXPECT_CALL(host, read_password_database("/etc/passwd")).WillOnce(Return(passwd));
  EXPECT_CALL(host, read_password_database("/etc/group")).WillOnce(Return(group));
  // The 999 would show up if the second shop line, whose home has no trailing slash, were used.
  // UINT64_MAX checks that the largest size passes through without being narrowed.
  const std::map<std::string, std::uint64_t> sizes = {
      {"/home/zed", 3}, {"/home/shop/", 1}, {"/home/shop", 999}, {"/home//alpha", UINT64_MAX}};
  std::vector<std::string> measured;
  ON_CALL(host, directory_size(_)).WillByDefault([&](const std::string& path) {
    measured.push_back(path);
    auto it = sizes.find(path);
    return it == sizes.end() ? 0 : it->second;
  });

  auto r = get_accounts_disk_usage(host, kDebian);
  ASSERT_TRUE(r.has_value());
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const auto& u : *r) got.emplace_back(u.account.str(), u.bytes);
  // Sorted by account name, whereas the homes are measured in file order: zed, shop, alpha.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{
                     {"alpha", UINT64_MAX}, {"shop", 1}, {"zed", 3}}));
  // Homes as written in the password database; a duplicate name is not walked twice.
  EXPECT_EQ(measured, (std::vector<std::string>{"/home/zed", "/home/shop/", "/home//alpha"}));
}

// Machine users that live in /home but are no hosting account, beside one
// that is: each is left out, as every request naming it would refuse it.
TEST(AccountsDiskUsage, OnlyHostingAccountsAreListed) {
  struct Row {
    const char* what;
    std::string passwd_line;
    std::string group_lines;
    bool listed;
  };
  // The first row is the model, and the others depart from it. For "high" the uid 60001 is out of
  // range while the gid 1002 is not, so the uid must be checked by itself. For "rooty" the gid 0
  // does find a group, the root line added below, but not one named after the user. In "team" the
  // group has the right name and id and is refused for its member alice.
  const Row rows[] = {
      {"a hosting account", "shop:x:1001:1001::/home/shop:/usr/sbin/nologin", "shop:x:1001:", true},
      {"a system user homed in /home", "svc:x:998:998::/home/svc:/usr/sbin/nologin", "svc:x:998:", false},
      {"nobody's ids", "guest:x:65534:65534::/home/guest:/usr/sbin/nologin", "guest:x:65534:", false},
      {"above UID_MAX", "high:x:60001:1002::/home/high:/bin/sh", "high:x:1002:", false},
      {"root's group", "rooty:x:1003:0::/home/rooty:/bin/sh", "", false},
      {"a group with members", "team:x:1004:1004::/home/team:/bin/sh", "team:x:1004:alice", false},
      {"a group of another name", "odd:x:1005:1005::/home/odd:/bin/sh", "staff2:x:1005:", false},
      {"no group at all", "lone:x:1006:1006::/home/lone:/bin/sh", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    NiceMock<MockMonitorHost> host;
    // The root line is present in each round, so an empty result comes from filtering and not from
    // an empty file.
    ON_CALL(host, read_password_database("/etc/passwd"))
        .WillByDefault(Return(std::string("root:x:0:0::/root:/bin/sh\n") + row.passwd_line + "\n"));
    ON_CALL(host, read_password_database("/etc/group"))
        .WillByDefault(Return(std::string("root:x:0:\n") + row.group_lines + "\n"));
    ON_CALL(host, directory_size(_)).WillByDefault(Return(5));
    auto r = get_accounts_disk_usage(host, kDebian);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), row.listed ? 1u : 0u);
  }
  // login.defs moves the range: a uid of 1001 below UID_MIN 2000 is none.
  NiceMock<MockMonitorHost> host;
  ON_CALL(host, read_password_database("/etc/passwd"))
      .WillByDefault(Return(std::string("shop:x:1001:1001::/home/shop:/bin/sh\n")));
  ON_CALL(host, read_password_database("/etc/group")).WillByDefault(Return(std::string("shop:x:1001:\n")));
  ON_CALL(host, read_login_defs()).WillByDefault(Return(std::string("UID_MIN 2000\nGID_MIN 2000\n")));
  auto r = get_accounts_disk_usage(host, kDebian);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

TEST(AccountsDiskUsage, EmptyAndUnreadable) {
  {
    NiceMock<MockMonitorHost> host;
    ON_CALL(host, read_password_database(_)).WillByDefault(Return(std::string("root:x:0:0::/root:/bin/sh\n")));
    auto r = get_accounts_disk_usage(host, kDebian);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
  }
  {
    NiceMock<MockMonitorHost> host;
    const MonitorError e(MonitorError::Kind::PasswordDatabase);
    // The failure must not turn into an empty list, which would read as a host without hosting
    // accounts.
    ON_CALL(host, read_password_database(_)).WillByDefault(Return(Err{e}));
    auto r = get_accounts_disk_usage(host, kDebian);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "the password database could not be read");
  }
}

// ---- quota enforceability ----

TEST(QuotaEnforceabilityReading, ClassifiesTheTool) {
  struct Case {
    const char* name;
    std::string mounts;
    Answer quotaon;
    QuotaEnforceability want;
  };
  // What quotaon prints is decisive, and the mount options count only when it reports no active
  // user quota. In "older wording" the mount table is empty and the word "enabled" in the output
  // suffices. With usrquota mounted but the tool reporting "is off", the result is
  // MountOptionOnly; with neither sign it is NotConfigured.
  const Case cases[] = {
      // quotaon -p exits non-zero when quotas are on; the status is not read.
      {"user quota on", "/dev/sdb1 /home ext4 rw,usrquota 0 0\n",
       {"user quota on /home (/dev/sdb1) is on\n", 1}, QuotaEnforceability::Enabled},
      {"older wording", "", {"quota on /home is enabled\n"}, QuotaEnforceability::Enabled},
      {"mount option only", "/dev/sdb1 /home ext4 rw,usrquota 0 0\n",
       {"user quota on /home (/dev/sdb1) is off\n"}, QuotaEnforceability::MountOptionOnly},
      {"no quota support", "/dev/sdb1 /home ext4 rw 0 0\n", {"", 0}, QuotaEnforceability::NotConfigured},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NiceMock<MockMonitorHost> host;
    ON_CALL(host, read_mounts()).WillByDefault(Return(c.mounts));
    EXPECT_CALL(host, run("/usr/sbin/quotaon", std::vector<std::string>{"-p", "/home"}))
        .WillOnce(Return(outcome(c.quotaon.out, c.quotaon.status)));
    auto r = get_quota_enforceability(host, kDebian);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->enforceability, c.want);
  }
}

TEST(QuotaEnforceabilityReading, Failures) {
  {
    NiceMock<MockMonitorHost> host;
    const MonitorError e(MonitorError::Kind::Mounts);
    ON_CALL(host, read_mounts()).WillByDefault(Return(Err{e}));
    // The mount table comes first: if it cannot be read, the tool must not be started at all.
    EXPECT_CALL(host, run(_, _)).Times(0);
    EXPECT_EQ(get_quota_enforceability(host, kDebian).error(), e);
  }
  {
    NiceMock<MockMonitorHost> host;
    ON_CALL(host, read_mounts()).WillByDefault(Return(std::string()));
    // The error of run is passed on unchanged, which is why a quota reading can report a
    // service_manager error.
    ON_CALL(host, run(_, _)).WillByDefault(Return(Err{MonitorError::service_manager(-1)}));
    EXPECT_EQ(get_quota_enforceability(host, kDebian).error(), MonitorError::service_manager(-1));
  }
}

// ---- SFTP jail ----

TEST(SftpJailReading, ReadsTheAdaptersPathAndGroup) {
  NiceMock<MockMonitorHost> host;
  // The block has both markers and the Match line but no directives, so four entries are reported
  // missing. The text stops at the end marker without a newline, and the block still has to be
  // recognised.
  EXPECT_CALL(host, read_sshd_config("/etc/ssh/sshd_config"))
      .WillOnce(Return(std::string(SftpJailStatus::kBeginMarker) +
                       "\nMatch Group qorin-sftp\n" + std::string(SftpJailStatus::kEndMarker)));
  auto r = get_sftp_jail_status(host, kRhel);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state(), SftpJailStatus::State::Incomplete);
  EXPECT_EQ(r->missing().size(), 4u);
  EXPECT_EQ(r->missing().front(), "chrootdirectory %h");

  NiceMock<MockMonitorHost> broken;
  const MonitorError e(MonitorError::Kind::SshdConfig);
  ON_CALL(broken, read_sshd_config(_)).WillByDefault(Return(Err{e}));
  EXPECT_EQ(get_sftp_jail_status(broken, kDebian).error().to_string(),
            "the sshd configuration could not be read");
}

// ---- fingerprint inputs ----

TEST(FingerprintInputs, Table) {
  // Tab-separated columns as in Linux's /proc/net/route. Both rows are default routes, with
  // destination and mask zero, and the metric chooses between them: 50 for wg0 beats 100 for eth0.
  // wg0 is listed second and has no gateway, so neither position nor gateway may decide.
  const std::string routes =
      "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "wg0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n";
  struct Case {
    const char* name;
    // Three outcomes in one type: an error when the file cannot be read, an empty optional when it
    // does not exist, and its text otherwise.
    MonitorResult<std::optional<std::string>> machine_id;
    MonitorResult<std::string> routes;
    // When set, the reading must fail with this error, and id and iface are not looked at.
    std::optional<MonitorError> error;
    std::optional<std::string> id, iface;
  };
  // A missing and a blank machine-id both give an empty value and no error, and " \n" counts as
  // blank. "0123abcd\n" loses its newline. A route table with just a header likewise gives no
  // interface. An unreadable source is different: it fails the whole reading even when the other
  // source is fine.
  const Case cases[] = {
      {"both present", std::optional<std::string>("0123abcd\n"), routes, std::nullopt, "0123abcd",
       "wg0"},
      {"machine-id missing", std::optional<std::string>(), routes, std::nullopt, std::nullopt, "wg0"},
      {"machine-id blank", std::optional<std::string>(" \n"), std::string("Iface\n"), std::nullopt,
       std::nullopt, std::nullopt},
      {"machine-id unreadable", Err{MonitorError(MonitorError::Kind::MachineId)}, routes,
       MonitorError(MonitorError::Kind::MachineId), {}, {}},
      {"routes unreadable", std::optional<std::string>("x"),
       Err{MonitorError(MonitorError::Kind::Ipv4Routes)}, MonitorError(MonitorError::Kind::Ipv4Routes),
       {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NiceMock<MockMonitorHost> host;
    EXPECT_CALL(host, read_machine_id("/etc/machine-id")).WillOnce(Return(c.machine_id));
    ON_CALL(host, read_ipv4_routes()).WillByDefault(Return(c.routes));
    auto r = get_server_fingerprint_inputs(host, kDebian);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->machine_id.value, c.id);
    EXPECT_EQ(r->primary_interface.value, c.iface);
  }
}

}  // namespace
